#pragma once
// Which local file a statement lets the server ask for.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace velkaro {

// The file a LOAD DATA [LOW_PRIORITY | CONCURRENT] LOCAL INFILE 'name'
// statement names: the literal's readings with and without backslash
// escapes (the server's SQL mode decides which one it asks for). Empty for
// any other statement.
QList<QByteArray> LocalInfileNames(QByteArrayView sql);

} // namespace velkaro
