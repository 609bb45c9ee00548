#pragma once
// A result column as the server describes it, handed from the session (which
// reads the column definitions) to the record set (which makes fields of
// them). Texts are the bytes as sent; the record set decodes them.

#include "mysql/messages/MySqlProtocol.h"

#include <QByteArray>

namespace velkaro {

struct TMySqlFieldInfo {
    QByteArray Name; // as named in the statement
    QByteArray OrgName; // the physical column
    QByteArray Table; // as named in the statement
    QByteArray OrgTable; // the physical table
    QByteArray Database;
    QByteArray DefaultValue; // left empty by the text protocol
    quint32 Length = 0; // bytes, as sent (not yet capped)
    quint32 Scale = 0; // decimals
    quint32 MaxLength = 0; // left 0 by the text protocol
    quint32 Flags = 0;
    quint32 CharsetNr = 0;
    quint8 Type = 0;

    bool operator==(const TMySqlFieldInfo&) const = default;
};

// Numeric column types get NUM_FLAG: codes 0 to 9 except TIMESTAMP (7)
// unless its length is 14 or 8, and YEAR (13).
inline bool IsNumericType(quint8 type, quint32 length)
{
    if (type == mtTimestamp)
        return length == 14 || length == 8;
    return type <= mtInt24 || type == mtYear;
}

} // namespace velkaro
