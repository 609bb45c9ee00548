#pragma once
// The parts of velkaro-release that its commands share: the settings, the
// release folder and the database row. Private to tools/release/.

#include "platform/Errors.h"

#include <QByteArray>
#include <QLockFile>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace velkaro::release::detail {

extern const char* const UsageText;
extern const QString Table; // tbVersionControl

// A mistake on the command line or in the settings file: exit code 2.
class UsageError : public Exception {
public:
    using Exception::Exception;
};
// A request that contradicts what is published: exit code 3.
class Refusal : public Exception {
public:
    using Exception::Exception;
};

void print(FILE* stream, const QString& text);
void say(const QString& text); // a line on standard output

struct Settings {
    QString folder;
    QString program = QStringLiteral("Velkaro");
    QString keyFile;
    QString server = QStringLiteral("127.0.0.1");
    int port = 3306;
    QString database = QStringLiteral("VelkaroDB");
    QString username;
    QString password;
    QString clientUser = QStringLiteral("sa");
    QString clientHost = QStringLiteral("%");
    QString clientPassword;
    bool createClient = false;
    QString version; // publish --version
    QString to; // rollback --to
    QString command;
    QStringList operands;
};

// The settings file (--config, or the default one when it exists), then
// the command line over it. Raises UsageError.
Settings parse(const QStringList& args);
// Why a program name or version text cannot name a release file and go
// into the row, or an empty text.
QString nameProblem(const QString& text, const QString& what);
// Raises unless the release folder is set and is a folder.
void needFolder(const Settings& s);

// ---- the signing key (docs/release-signature.md)
extern const QByteArray KeyFileHeader;
// The libsodium secret key of a key file; UsageError when it is none.
QByteArray readSecretKey(const QString& path);
QString publicKeyOf(const QByteArray& secretKey);

// ---- the release folder
struct FileFacts {
    qint64 size = 0;
    QString sha256;
};
FileFacts factsOf(const QString& path);
QString releaseFileName(const Settings& s, const QString& version); // <name>-<version>.exe
QString currentLinkName(const Settings& s); // <name>.exe
// The version "<name>.exe" points at, or an empty text (no link, or a link
// that is not one of ours).
QString currentVersion(const Settings& s);
// Copies Source into the folder as <name>-<version>.exe through a temporary
// file that is flushed to the disk before its rename. An existing file of
// that name with the same bytes is kept; with other bytes it is refused.
void placeProgram(const Settings& s, const QString& source, const QString& version, const FileFacts& facts);
// Points <name>.exe at <name>-<version>.exe: a new link under a temporary
// name, renamed over the old one, so a reader finds the old link or the new.
void switchLink(const Settings& s, const QString& version);

// Holds the folder for one run: publishes and rollbacks never interleave.
// Refusal when another run holds it.
class FolderLock {
public:
    explicit FolderLock(const Settings& s);

private:
    QLockFile lock_;
};

// ---- the database
struct Row {
    bool present = false;
    int rows = 0;
    QString version;
    bool versionNull = true;
    std::optional<qint64> size;
    QString sha256;
    std::optional<qint64> seq;
    QString signature;
    QStringList missingColumns;
};

// The first row of the table and what the table lacks.
Row readRow(const Settings& s);
QString describe(const Row& row);
// Runs statements in order on one session.
void execute(const Settings& s, const QStringList& statements);
// An SQL string literal.
QString sqlText(const QString& text);
// Before the folder is touched: the database answers and its table has the
// release columns, so that a plain mistake changes nothing.
void checkTable(const Settings& s);
// Writes the one row of a release in one transaction; returns its Seq.
qint64 writeRow(const Settings& s, const QString& version, const FileFacts& facts, const QByteArray& secretKey);

} // namespace velkaro::release::detail
