#include "release/ReleaseTool.h"

#include "core/Exceptions.h"
#include "core/IniFile.h"
#include "core/ReleaseManifest.h"
#include "data/Field.h"
#include "mysql/MySQLUniProvider.h"
#include "mysql/UniConnection.h"
#include "mysql/UniQuery.h"
#include "platform/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace velkaro::release {

namespace {

const char* const UsageText = R"(usage: velkaro-release [OPTION...] COMMAND [ARGUMENT...]

Commands:
  keygen                  write a new private key to the key file (mode 0600,
                          never overwritten) and print its public key
  init                    add Size, Sha256, Seq and Signature to tbVersionControl
                          and print the GRANT for the update client's account
                          (--create-client: create that account as well)
  publish PROGRAM --version TEXT
                          copy PROGRAM into the release folder as
                          <name>-<version>.exe, point <name>.exe at it, then
                          write the row (signed when a key file is set)
  rollback --to VERSION   point <name>.exe back at an earlier release and write
                          its row with a higher Seq
  list                    the releases in the folder, which is current, the row
  verify                  check that the row, the current program and the
                          signature agree (for monitoring)

Settings (the command line overrides the settings file):
  --config FILE           settings file (default /etc/velkaro/velkaro-release.ini
                          when it exists)
  --folder DIR            [Release] Folder: the application server's release folder
  --program NAME          [Release] Program (default Velkaro)
  --key FILE              [Release] KeyFile: the private key; publish and rollback
                          sign, verify checks the signature
  --server HOST           [Database] Server (default 127.0.0.1)
  --port N                [Database] Port (default 3306)
  --database NAME         [Database] Database (default VelkaroDB)
  --user NAME             [Database] Username: the publisher's account
  --password TEXT         [Database] Password (better kept in the settings file)
  --client-user NAME      init: the update client's account (default sa)
  --client-host HOST      init: where it connects from (default %)
  --client-password TEXT  init --create-client: its password
  --create-client         init: create the client's account and grant it SELECT
  --help                  this text

Exit codes:
  0  done
  1  verify: the row, the folder and the signature do not agree
  2  the command line or the settings file is wrong
  3  refused: the request contradicts what is published, or another
     velkaro-release is working on the folder
  4  the file system or the database failed (a publish whose program is in
     place completes when run again)
)";

const QString DefaultConfig = QStringLiteral("/etc/velkaro/velkaro-release.ini");
const QString Table = QStringLiteral("tbVersionControl");

class UsageError : public Exception {
public:
    using Exception::Exception;
};
class Refusal : public Exception {
public:
    using Exception::Exception;
};

void print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

void say(const QString& text)
{
    print(stdout, text + u'\n');
}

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

std::optional<int> portNumber(const QString& text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    if (!ok || port < 1 || port > 65535 || text.startsWith(u'+'))
        return std::nullopt;
    return port;
}

const TIniSchema& settingsSchema()
{
    static const TIniSchema schema({{QStringLiteral("Release"), QStringLiteral("Folder"), {}},
                                       {QStringLiteral("Release"), QStringLiteral("Program"), {}},
                                       {QStringLiteral("Release"), QStringLiteral("KeyFile"), {}},
                                       {QStringLiteral("Database"), QStringLiteral("Server"), {}},
                                       {QStringLiteral("Database"), QStringLiteral("Port"), {}},
                                       {QStringLiteral("Database"), QStringLiteral("Database"), {}},
                                       {QStringLiteral("Database"), QStringLiteral("Username"), {}},
                                       {QStringLiteral("Database"), QStringLiteral("Password"), {}}},
        QStringLiteral("[%1] takes no settings"));
    return schema;
}

// A name of the program or a version text as it goes into a file name and
// the row: printable, no folder separator, nothing a file name or an SQL
// literal must escape.
QString nameProblem(const QString& text, const QString& what)
{
    if (text.isEmpty())
        return QStringLiteral("the %1 is empty").arg(what);
    if (text.size() > 60)
        return QStringLiteral("the %1 is longer than 60 characters").arg(what);
    for (const QChar c : text) {
        if (c < u' ' || c == QChar(0x7F) || QStringView(u"/\\<>:\"|?*'`").contains(c))
            return QStringLiteral("the %1 \"%2\" holds the character %3, which it may not")
                .arg(what, text,
                    c < u' ' ? QStringLiteral("U+%1").arg(uint(c.unicode()), 4, 16, QChar(u'0')) : QString(c));
    }
    if (text.startsWith(u'.') || text.startsWith(u' ') || text.endsWith(u' ') || text.endsWith(u'.'))
        return QStringLiteral("the %1 \"%2\" starts or ends with a dot or a blank").arg(what, text);
    return {};
}

void applyFile(const QString& path, Settings& s)
{
    const std::vector<TIniLine> lines = ini::ReadLines(path, QStringLiteral("a settings file"));
    const auto checkValue = [](const TIniSetting& setting) {
        if (setting.Key == u"Port" && !portNumber(setting.Value))
            return QStringLiteral("a port is a whole number from 1 to 65535");
        if ((setting.Key == u"Folder" || setting.Key == u"Server") && setting.Value.isEmpty())
            return QStringLiteral("it may not be empty");
        if (setting.Key == u"Program")
            return nameProblem(setting.Value, QStringLiteral("program name"));
        return QString();
    };
    for (const TIniSetting& setting : settingsSchema().Check(path, lines, checkValue)) {
        const QString& v = setting.Value;
        if (setting.Key == u"Folder")
            s.folder = v;
        else if (setting.Key == u"Program")
            s.program = v;
        else if (setting.Key == u"KeyFile")
            s.keyFile = v;
        else if (setting.Key == u"Server")
            s.server = v;
        else if (setting.Key == u"Port")
            s.port = *portNumber(v);
        else if (setting.Key == u"Database")
            s.database = v;
        else if (setting.Key == u"Username")
            s.username = v;
        else if (setting.Key == u"Password")
            s.password = v;
    }
}

// The settings file first, then the command line over it.
Settings parse(const QStringList& args)
{
    QString config;
    bool configGiven = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == u"--config") {
            if (i + 1 >= args.size())
                throw UsageError(QStringLiteral("--config needs a value"));
            config = args[i + 1];
            configGiven = true;
        }
    }
    Settings s;
    try {
        if (configGiven || QFileInfo::exists(DefaultConfig))
            applyFile(configGiven ? config : DefaultConfig, s);
    } catch (const Exception& e) {
        throw UsageError(e.Message());
    }

    const QStringList valued = {"--config", "--folder", "--program", "--key", "--server", "--port", "--database",
        "--user", "--password", "--client-user", "--client-host", "--client-password", "--version", "--to"};
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == u"--create-client") {
            s.createClient = true;
            continue;
        }
        if (!arg.startsWith(u"--")) {
            if (s.command.isEmpty())
                s.command = arg;
            else
                s.operands.append(arg);
            continue;
        }
        if (!valued.contains(arg))
            throw UsageError(QStringLiteral("unknown option %1").arg(arg));
        if (i + 1 >= args.size())
            throw UsageError(QStringLiteral("%1 needs a value").arg(arg));
        const QString value = args[++i];
        if (arg == u"--folder")
            s.folder = value;
        else if (arg == u"--program")
            s.program = value;
        else if (arg == u"--key")
            s.keyFile = value;
        else if (arg == u"--server")
            s.server = value;
        else if (arg == u"--port") {
            const auto port = portNumber(value);
            if (!port)
                throw UsageError(QStringLiteral("--port: a port is a whole number from 1 to 65535"));
            s.port = *port;
        } else if (arg == u"--database")
            s.database = value;
        else if (arg == u"--user")
            s.username = value;
        else if (arg == u"--password")
            s.password = value;
        else if (arg == u"--client-user")
            s.clientUser = value;
        else if (arg == u"--client-host")
            s.clientHost = value;
        else if (arg == u"--client-password")
            s.clientPassword = value;
        else if (arg == u"--version")
            s.version = value;
        else if (arg == u"--to")
            s.to = value;
    }
    if (const QString problem = nameProblem(s.program, QStringLiteral("program name")); !problem.isEmpty())
        throw UsageError(problem);
    return s;
}

void needFolder(const Settings& s)
{
    if (s.folder.isEmpty())
        throw UsageError(QStringLiteral("no release folder: give --folder or [Release] Folder"));
    if (!QFileInfo(s.folder).isDir())
        throw Exception(QStringLiteral("the release folder %1 is not a folder").arg(s.folder));
}

// ---- the signing key ----------------------------------------------------

const QByteArray KeyFileHeader = "velkaro-release-secret-key-v1";

QByteArray readSecretKey(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError(QStringLiteral("cannot read the key file %1: %2").arg(path, file.errorString()));
    const QList<QByteArray> lines = file.read(4096).trimmed().split('\n');
    if (lines.size() != 2 || lines[0].trimmed() != KeyFileHeader)
        throw UsageError(QStringLiteral("%1 is not a velkaro-release key file").arg(path));
    const QByteArray seed = QByteArray::fromBase64(lines[1].trimmed());
    if (seed.size() != 32)
        throw UsageError(QStringLiteral("%1: the key is not 32 bytes of base64").arg(path));
    return KeyPairFromSeed(seed).SecretKey;
}

QString publicKeyOf(const QByteArray& secretKey)
{
    return QString::fromLatin1(secretKey.mid(32).toBase64());
}

int keygen(const Settings& s)
{
    if (s.keyFile.isEmpty())
        throw UsageError(QStringLiteral("keygen: give the key file with --key or [Release] KeyFile"));
    QFile file(s.keyFile);
    // NewOnly: an existing key is never replaced; the mode is set as the file is made.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        if (QFileInfo::exists(s.keyFile) || QFileInfo(s.keyFile).isSymLink())
            throw Refusal(QStringLiteral("the key file %1 exists; it is never overwritten").arg(s.keyFile));
        throw Exception(QStringLiteral("cannot create the key file %1: %2").arg(s.keyFile, file.errorString()));
    }
    const TKeyPair pair = GenerateKeyPair();
    const QByteArray text = KeyFileHeader + '\n' + pair.SecretKey.left(32).toBase64() + '\n';
    if (file.write(text) != text.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        const QString reason = file.errorString();
        file.close();
        file.remove();
        throw Exception(QStringLiteral("cannot write the key file %1: %2").arg(s.keyFile, reason));
    }
    say(QStringLiteral("Private key written to %1 (mode 0600). Keep it off the workstations.").arg(s.keyFile));
    say(QStringLiteral("Public key, for [Trust] PublicKey in VelkaroVersionControl.ini:"));
    say(QString::fromLatin1(pair.PublicKey.toBase64()));
    return Success;
}

// ---- the release folder -------------------------------------------------

struct FileFacts {
    qint64 size = 0;
    QString sha256;
};

FileFacts factsOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    Sha256 hash;
    FileFacts facts;
    QByteArray block(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            throw Exception(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (n == 0)
            break;
        hash.Add(QByteArrayView(block.constData(), n));
        facts.size += n;
    }
    facts.sha256 = hash.HexDigest();
    return facts;
}

QString releaseFileName(const Settings& s, const QString& version)
{
    return s.program + u'-' + version + QStringLiteral(".exe");
}

QString currentLinkName(const Settings& s)
{
    return s.program + QStringLiteral(".exe");
}

// The version "<name>.exe" points at, or an empty text (no link, or a link
// that is not one of ours).
QString currentVersion(const Settings& s)
{
    const QFileInfo link(QDir(s.folder).filePath(currentLinkName(s)));
    if (!link.isSymLink())
        return {};
    const QString target = QFileInfo(link.symLinkTarget()).fileName();
    const QString prefix = s.program + u'-';
    if (!target.startsWith(prefix) || !target.endsWith(QStringLiteral(".exe")))
        return {};
    return target.mid(prefix.size(), target.size() - prefix.size() - 4);
}

// Copies Source into the folder as <name>-<version>.exe through a temporary
// file that is flushed to the disk before its rename. An existing file of
// that name with the same bytes is kept; with other bytes it is refused.
void placeProgram(const Settings& s, const QString& source, const QString& version, const FileFacts& facts)
{
    const QString target = QDir(s.folder).filePath(releaseFileName(s, version));
    if (QFileInfo::exists(target)) {
        const FileFacts present = factsOf(target);
        if (present.size == facts.size && present.sha256 == facts.sha256)
            return;
        throw Refusal(QStringLiteral("version %1 is already published with other bytes (%2); give the new program a "
                                     "new version")
                          .arg(version, target));
    }
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("cannot read %1: %2").arg(source, in.errorString()));
    platform::AtomicFile out(target);
    const auto failed = [&](const QString& step) {
        return Exception(QStringLiteral("cannot write %1 (%2): %3; the release folder is unchanged")
                             .arg(target, step, out.ErrorString()));
    };
    if (!out.Open())
        throw failed(QStringLiteral("creating its temporary file"));
    QByteArray block(1 << 16, Qt::Uninitialized);
    Sha256 hash;
    for (;;) {
        const qint64 n = in.read(block.data(), block.size());
        if (n < 0)
            throw Exception(QStringLiteral("cannot read %1: %2").arg(source, in.errorString()));
        if (n == 0)
            break;
        hash.Add(QByteArrayView(block.constData(), n));
        if (!out.Write(block.constData(), n))
            throw failed(QStringLiteral("copying"));
    }
    // The program changed while it was copied: its facts would not match.
    if (hash.HexDigest() != facts.sha256)
        throw Exception(QStringLiteral("%1 changed while it was copied; nothing was published").arg(source));
    if (!out.Commit())
        throw failed(QStringLiteral("putting it on the disk"));
}

// Points <name>.exe at <name>-<version>.exe: a new link under a temporary
// name, renamed over the old one, so a reader finds the old link or the new.
void switchLink(const Settings& s, const QString& version)
{
    const QString link = QDir(s.folder).filePath(currentLinkName(s));
    const QByteArray target = QFile::encodeName(releaseFileName(s, version));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString temporary = QDir(s.folder).filePath(
            QStringLiteral(".%1.link-%2-%3").arg(currentLinkName(s)).arg(::getpid()).arg(attempt));
        const QByteArray temporaryName = QFile::encodeName(temporary);
        if (::symlink(target.constData(), temporaryName.constData()) != 0) {
            if (errno == EEXIST)
                continue;
            throw Exception(QStringLiteral("cannot make a link in %1: %2")
                                .arg(s.folder, QString::fromLocal8Bit(std::strerror(errno))));
        }
        if (::rename(temporaryName.constData(), QFile::encodeName(link).constData()) != 0) {
            const int error = errno;
            ::unlink(temporaryName.constData());
            throw Exception(QStringLiteral("cannot point %1 at %2: %3")
                                .arg(link, releaseFileName(s, version), QString::fromLocal8Bit(std::strerror(error))));
        }
        // The rename is durable only once the folder is on the disk.
        const int fd = ::open(QFile::encodeName(s.folder).constData(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        return;
    }
    throw Exception(QStringLiteral("cannot find a free temporary name in %1").arg(s.folder));
}

// Holds the folder for one run: publishes and rollbacks never interleave.
class FolderLock {
public:
    explicit FolderLock(const Settings& s)
        : lock_(QDir(s.folder).filePath(QStringLiteral(".velkaro-release.lock")))
    {
        lock_.setStaleLockTime(0);
        if (!lock_.tryLock(0)) {
            if (lock_.error() == QLockFile::LockFailedError)
                throw Refusal(
                    QStringLiteral("another velkaro-release is working on %1; nothing was changed").arg(s.folder));
            throw Exception(QStringLiteral("cannot lock the release folder %1").arg(s.folder));
        }
    }

private:
    QLockFile lock_;
};

// ---- the database -------------------------------------------------------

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

QString sqlText(const QString& text)
{
    // The texts that reach SQL hold no quote or backslash (nameProblem), but
    // a quote is doubled all the same.
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

class Database {
public:
    explicit Database(const Settings& s)
    {
        provider_.SetName(QStringLiteral("MySQLUniProvider1"));
        connection_.SetProviderName(QStringLiteral("MySQL"));
        connection_.SetServer(s.server);
        connection_.SetPort(s.port);
        connection_.SetDatabase(s.database);
        connection_.SetUsername(s.username);
        connection_.SetPassword(s.password);
        connection_.SetSpecificOptions({QStringLiteral("MySQL.UseUnicode=True")});
        query_.SetConnection(&connection_);
    }
    ~Database()
    {
        try {
            if (connection_.Connected()) {
                connection_.Rollback();
                connection_.Disconnect();
            }
        } catch (const std::exception&) {
            // The session ends with the process either way.
        }
    }

    void Execute(const QString& sql)
    {
        query_.Close();
        query_.SQL() = {sql};
        query_.Execute();
    }

    Row Read(bool forUpdate)
    {
        query_.Close();
        query_.SQL()
            = {QStringLiteral("SELECT * FROM %1%2").arg(Table, forUpdate ? QStringLiteral(" FOR UPDATE") : QString())};
        query_.Open();
        Row row;
        row.rows = query_.RecordCount();
        for (const char* column : {"Size", "Sha256", "Seq", "Signature"}) {
            if (query_.FindField(QLatin1String(column)) == nullptr)
                row.missingColumns.append(QLatin1String(column));
        }
        query_.First();
        if (!query_.Eof()) {
            row.present = true;
            const auto text = [this](const char* name, bool* null = nullptr) {
                TField* field = query_.FindField(QLatin1String(name));
                if (null != nullptr)
                    *null = field == nullptr || field->IsNull();
                return field == nullptr || field->IsNull() ? QString() : field->AsString().trimmed();
            };
            const auto number = [&text](const char* name) -> std::optional<qint64> {
                bool null = true;
                const QString value = text(name, &null);
                bool ok = false;
                const qint64 n = value.toLongLong(&ok);
                if (null || !ok)
                    return std::nullopt;
                return n;
            };
            TField* version = query_.FindField(QStringLiteral("Version"));
            row.versionNull = version == nullptr || version->IsNull();
            row.version = row.versionNull ? QString() : version->AsString();
            row.size = number("Size");
            row.sha256 = text("Sha256");
            row.seq = number("Seq");
            row.signature = text("Signature");
        }
        query_.Close();
        return row;
    }

    TUniConnection& Connection() { return connection_; }

private:
    TMySQLUniProvider provider_;
    TUniConnection connection_;
    TUniQuery query_;
};

QString describe(const Row& row)
{
    if (!row.present)
        return QStringLiteral("(no row)");
    return QStringLiteral("Version=%1 Seq=%2 Size=%3 Sha256=%4 Signature=%5")
        .arg(row.versionNull ? QStringLiteral("NULL") : row.version,
            row.seq ? QString::number(*row.seq) : QStringLiteral("NULL"),
            row.size ? QString::number(*row.size) : QStringLiteral("NULL"),
            row.sha256.isEmpty() ? QStringLiteral("NULL") : row.sha256,
            row.signature.isEmpty() ? QStringLiteral("none") : QStringLiteral("yes"));
}

// Writes the one row of a release in one transaction: the highest Seq so
// far is read under a lock, the table emptied and the row inserted, so that
// a reader sees the old row or the new one and never an empty table.
qint64 writeRow(const Settings& s, const QString& version, const FileFacts& facts, const QByteArray& secretKey)
{
    Database db(s);
    db.Connection().StartTransaction();
    const Row before = db.Read(true);
    if (!before.missingColumns.isEmpty())
        throw Refusal(QStringLiteral("%1 lacks the columns %2: run velkaro-release init first")
                          .arg(Table, before.missingColumns.join(u", ")));
    const qint64 seq = before.seq.value_or(0) + 1;
    QString signature = QStringLiteral("NULL");
    if (!secretKey.isEmpty())
        signature = sqlText(Sign({s.program, version, seq, facts.size, facts.sha256}, secretKey));
    db.Execute(QStringLiteral("DELETE FROM %1").arg(Table));
    db.Execute(QStringLiteral("INSERT INTO %1 (Version, Size, Sha256, Seq, Signature) VALUES (%2, %3, %4, %5, %6)")
                   .arg(Table, sqlText(version), QString::number(facts.size), sqlText(facts.sha256),
                       QString::number(seq), signature));
    db.Connection().Commit();
    return seq;
}

// Before the folder is touched: the database answers and its table has the
// release columns, so that a plain mistake changes nothing.
void checkTable(const Settings& s)
{
    Database db(s);
    const Row row = db.Read(false);
    if (!row.missingColumns.isEmpty())
        throw Refusal(QStringLiteral("%1 lacks the columns %2: run velkaro-release init first; nothing was changed")
                          .arg(Table, row.missingColumns.join(u", ")));
}

QByteArray secretKeyOf(const Settings& s)
{
    return s.keyFile.isEmpty() ? QByteArray() : readSecretKey(s.keyFile);
}

int publish(const Settings& s)
{
    needFolder(s);
    if (s.operands.size() != 1)
        throw UsageError(QStringLiteral("publish takes one PROGRAM file"));
    if (s.version.isEmpty())
        throw UsageError(QStringLiteral("publish needs --version TEXT"));
    if (const QString problem = nameProblem(s.version, QStringLiteral("version text")); !problem.isEmpty())
        throw UsageError(problem);
    const QString source = s.operands[0];
    if (!QFileInfo(source).isFile())
        throw UsageError(QStringLiteral("%1 is not a file").arg(source));
    const QByteArray secretKey = secretKeyOf(s);
    const FileFacts facts = factsOf(source);
    if (facts.size == 0)
        throw Refusal(QStringLiteral("%1 is empty; an empty program is never published").arg(source));

    checkTable(s);
    const FolderLock lock(s);
    placeProgram(s, source, s.version, facts);
    switchLink(s, s.version);
    try {
        const qint64 seq = writeRow(s, s.version, facts, secretKey);
        say(QStringLiteral("Published %1 version %2: %3 bytes, SHA-256 %4, Seq %5%6")
                .arg(s.program, s.version, QString::number(facts.size), facts.sha256, QString::number(seq),
                    secretKey.isEmpty() ? QStringLiteral(", unsigned") : QStringLiteral(", signed")));
    } catch (const Refusal&) {
        throw;
    } catch (const std::exception& e) {
        throw Exception(QStringLiteral("%1 is in place as %2, but the row was not written: %3. Run the same publish "
                                       "again to complete it.")
                            .arg(source, releaseFileName(s, s.version), QString::fromUtf8(e.what())));
    }
    return Success;
}

int rollback(const Settings& s)
{
    needFolder(s);
    if (s.to.isEmpty())
        throw UsageError(QStringLiteral("rollback needs --to VERSION"));
    if (const QString problem = nameProblem(s.to, QStringLiteral("version text")); !problem.isEmpty())
        throw UsageError(problem);
    const QString file = QDir(s.folder).filePath(releaseFileName(s, s.to));
    if (!QFileInfo(file).isFile())
        throw Refusal(
            QStringLiteral("there is no release %1 in %2 (no %3)").arg(s.to, s.folder, releaseFileName(s, s.to)));
    const QByteArray secretKey = secretKeyOf(s);
    checkTable(s);
    const FolderLock lock(s);
    const FileFacts facts = factsOf(file);
    switchLink(s, s.to);
    const qint64 seq = writeRow(s, s.to, facts, secretKey);
    say(QStringLiteral("Rolled back to %1 version %2: Seq %3%4")
            .arg(s.program, s.to, QString::number(seq),
                secretKey.isEmpty() ? QStringLiteral(", unsigned") : QStringLiteral(", signed")));
    return Success;
}

int list(const Settings& s)
{
    needFolder(s);
    const QString current = currentVersion(s);
    const QString prefix = s.program + u'-';
    say(QStringLiteral("Releases of %1 in %2:").arg(s.program, s.folder));
    const QStringList files
        = QDir(s.folder).entryList({prefix + QStringLiteral("*.exe")}, QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : files) {
        const QString version = name.mid(prefix.size(), name.size() - prefix.size() - 4);
        const FileFacts facts = factsOf(QDir(s.folder).filePath(name));
        say(QStringLiteral("%1 %2  %3 bytes  sha256 %4")
                .arg(version == current ? QStringLiteral("*") : QStringLiteral(" "), version,
                    QString::number(facts.size), facts.sha256));
    }
    if (files.isEmpty())
        say(QStringLiteral("  (none)"));
    say(QStringLiteral("Current (%1): %2")
            .arg(currentLinkName(s), current.isEmpty() ? QStringLiteral("not a link to a release") : current));
    if (!s.keyFile.isEmpty())
        say(QStringLiteral("Public key: %1").arg(publicKeyOf(readSecretKey(s.keyFile))));
    Database db(s);
    const Row row = db.Read(false);
    say(QStringLiteral("Row of %1: %2").arg(Table, describe(row)));
    return Success;
}

int verify(const Settings& s)
{
    needFolder(s);
    QByteArray publicKey;
    if (!s.keyFile.isEmpty())
        publicKey = readSecretKey(s.keyFile).mid(32);
    Database db(s);
    const Row row = db.Read(false);
    QStringList problems;
    if (row.rows != 1)
        problems.append(QStringLiteral("%1 holds %2 rows, not one").arg(Table).arg(row.rows));
    if (!row.missingColumns.isEmpty())
        problems.append(QStringLiteral("%1 lacks the columns %2").arg(Table, row.missingColumns.join(u", ")));
    const QString current = currentVersion(s);
    if (current.isEmpty())
        problems.append(QStringLiteral("%1 in the folder is not a link to a release").arg(currentLinkName(s)));
    if (row.present && !current.isEmpty() && current != row.version)
        problems.append(QStringLiteral("the row names version %1 but %2 points at %3")
                            .arg(row.version, currentLinkName(s), releaseFileName(s, current)));
    if (row.present && !current.isEmpty() && problems.isEmpty()) {
        const FileFacts facts = factsOf(QDir(s.folder).filePath(releaseFileName(s, current)));
        if (!row.size || *row.size != facts.size)
            problems.append(QStringLiteral("the row's Size %1 is not the program's %2")
                                .arg(row.size ? QString::number(*row.size) : QStringLiteral("NULL"))
                                .arg(facts.size));
        if (row.sha256 != facts.sha256)
            problems.append(QStringLiteral("the row's Sha256 %1 is not the program's %2")
                                .arg(row.sha256.isEmpty() ? QStringLiteral("NULL") : row.sha256, facts.sha256));
        if (!row.seq)
            problems.append(QStringLiteral("the row has no Seq"));
        if (!publicKey.isEmpty() && row.seq && row.size) {
            QString why;
            if (row.signature.isEmpty())
                problems.append(QStringLiteral("the row has no Signature"));
            else if (Verify({s.program, row.version, *row.seq, *row.size, row.sha256}, row.signature, publicKey, why)
                != Verdict::Valid)
                problems.append(QStringLiteral("the Signature does not verify: %1").arg(why));
        }
    }
    if (!problems.isEmpty()) {
        print(stderr, QStringLiteral("velkaro-release verify: %1\n").arg(problems.join(QStringLiteral("; "))));
        return Disagrees;
    }
    say(QStringLiteral("ok: %1 version %2, Seq %3, %4 bytes, SHA-256 %5%6")
            .arg(s.program, row.version, QString::number(*row.seq), QString::number(*row.size), row.sha256,
                publicKey.isEmpty() ? QStringLiteral(" (signature not checked: no key file)")
                                    : QStringLiteral(", signature valid")));
    return Success;
}

int init(const Settings& s)
{
    Database db(s);
    db.Execute(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (Version VARCHAR(60)) CHARACTER SET utf8mb3").arg(Table));
    db.Execute(
        QStringLiteral("ALTER TABLE %1 ADD COLUMN IF NOT EXISTS Size BIGINT NULL, ADD COLUMN IF NOT EXISTS "
                       "Sha256 CHAR(64) NULL, ADD COLUMN IF NOT EXISTS Seq BIGINT NULL, ADD COLUMN IF NOT EXISTS "
                       "Signature VARCHAR(100) NULL")
            .arg(Table));
    say(QStringLiteral("%1 has the columns Version, Size, Sha256, Seq and Signature.").arg(Table));
    const QString account = QStringLiteral("%1@%2").arg(sqlText(s.clientUser), sqlText(s.clientHost));
    const QString grant = QStringLiteral("GRANT SELECT ON `%1`.`%2` TO %3").arg(s.database, Table, account);
    if (s.createClient) {
        if (s.clientPassword.isEmpty())
            throw UsageError(QStringLiteral("--create-client needs --client-password"));
        db.Execute(
            QStringLiteral("CREATE USER IF NOT EXISTS %1 IDENTIFIED BY %2").arg(account, sqlText(s.clientPassword)));
        db.Execute(grant);
        say(QStringLiteral("Created the client account %1 with SELECT on %2 only.").arg(account, Table));
    } else {
        say(QStringLiteral("The update client's account may only read %1. As an administrator, run:").arg(Table));
        say(QStringLiteral("  CREATE USER IF NOT EXISTS %1 IDENTIFIED BY '<the compiled-in password>';").arg(account));
        say(QStringLiteral("  %1;").arg(grant));
    }
    return Success;
}

} // namespace

int RunReleaseTool(const QStringList& arguments)
{
    if (arguments.isEmpty() || arguments.contains(QStringLiteral("--help"))) {
        print(arguments.isEmpty() ? stderr : stdout, QString::fromUtf8(UsageText));
        return arguments.isEmpty() ? Usage : Success;
    }
    try {
        const Settings s = parse(arguments);
        const QStringList noOperands = {"keygen", "init", "rollback", "list", "verify"};
        if (noOperands.contains(s.command) && !s.operands.isEmpty())
            throw UsageError(QStringLiteral("%1 takes no arguments, found %2").arg(s.command, s.operands.first()));
        if (s.command == u"keygen")
            return keygen(s);
        if (s.command == u"init")
            return init(s);
        if (s.command == u"publish")
            return publish(s);
        if (s.command == u"rollback")
            return rollback(s);
        if (s.command == u"list")
            return list(s);
        if (s.command == u"verify")
            return verify(s);
        throw UsageError(s.command.isEmpty() ? QStringLiteral("no command given")
                                             : QStringLiteral("unknown command %1").arg(s.command));
    } catch (const UsageError& e) {
        print(stderr, QStringLiteral("velkaro-release: %1 (see --help)\n").arg(e.Message()));
        return Usage;
    } catch (const Refusal& e) {
        print(stderr, QStringLiteral("velkaro-release: %1\n").arg(e.Message()));
        return Refused;
    } catch (const std::exception& e) {
        print(stderr, QStringLiteral("velkaro-release: %1\n").arg(QString::fromUtf8(e.what())));
        return Failed;
    }
}

} // namespace velkaro::release
