/*
 * Builds the Settings for one run: the settings file is applied first, then the command line over
 * it, and the program name is checked once both have been read. Ports go through portNumber and
 * program names through nameProblem, whichever source gives them. The file also holds the help
 * text, the table name, and the print and say helpers that the commands write their output
 * through. needFolder is the shared check that the folder-based commands run before they touch the
 * release folder.
 */
#include "release/ReleaseTool_p.h"

#include "core/IniFile.h"

#include <QFileInfo>

namespace velkaro::release::detail {

// Printed by RunReleaseTool for --help or an empty command line. Every option named here must also
// be in parse's valued list or be --create-client, or parse refuses it as unknown.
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

// Table name that the commands build their SQL texts and messages with.
const QString Table = QStringLiteral("tbVersionControl");

namespace {

// Read only when no --config is given and this file exists; if it is absent, the run simply has no
// settings file.
const QString DefaultConfig = QStringLiteral("/etc/velkaro/velkaro-release.ini");

std::optional<int> portNumber(const QString& text)
{
    // Examples: "3306" passes; "0", "65536", "abc" and "+80" give nullopt, the last through the
    // explicit check for a leading plus sign.
    bool ok = false;
    const int port = text.toInt(&ok);
    if (!ok || port < 1 || port > 65535 || text.startsWith(u'+'))
        return std::nullopt;
    return port;
}

const TIniSchema& settingsSchema()
{
    // Built once, on the first call, as a function-local static; it lists the section and key
    // pairs that a settings file may carry.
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

void applyFile(const QString& path, Settings& s)
{
    const std::vector<TIniLine> lines = ini::ReadLines(path, QStringLiteral("a settings file"));
    // Returns an empty text for an accepted value or the reason for refusing it. Empty Folder and
    // Server are refused here, while an empty --folder on the command line is caught later by
    // needFolder.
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

} // namespace

void print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    // Flushing after every write keeps output in order when standard output and standard error
    // share a terminal or log.
    std::fflush(stream);
}

void say(const QString& text)
{
    // Adds the line end, so callers pass one line without it.
    print(stdout, text + u'\n');
}

// A name of the program or a version text as it goes into a file name and
// the row: printable, no folder separator, nothing a file name or an SQL
// literal must escape.
QString nameProblem(const QString& text, const QString& what)
{
    // An empty result means the text is acceptable; callers test isEmpty on it.
    if (text.isEmpty())
        return QStringLiteral("the %1 is empty").arg(what);
    // 60 matches the VARCHAR(60) Version column that init creates.
    if (text.size() > 60)
        return QStringLiteral("the %1 is longer than 60 characters").arg(what);
    for (const QChar c : text) {
        // Example: "1.2/3" is refused for '/', and a tab is reported as U+0009, since control
        // characters are shown by code rather than as themselves.
        if (c < u' ' || c == QChar(0x7F) || QStringView(u"/\\<>:\"|?*'`").contains(c))
            return QStringLiteral("the %1 \"%2\" holds the character %3, which it may not")
                .arg(what, text,
                    c < u' ' ? QStringLiteral("U+%1").arg(uint(c.unicode()), 4, 16, QChar(u'0')) : QString(c));
    }
    // Example: ".hidden" and "1.2." are refused, and so is "..", which would also name a parent
    // folder.
    if (text.startsWith(u'.') || text.startsWith(u' ') || text.endsWith(u' ') || text.endsWith(u'.'))
        return QStringLiteral("the %1 \"%2\" starts or ends with a dot or a blank").arg(what, text);
    return {};
}

// The settings file first, then the command line over it.
Settings parse(const QStringList& args)
{
    QString config;
    bool configGiven = false;
    // A first pass finds --config, the last one winning, so the file is applied before any
    // command-line value wherever it appears: with "--port 3307 --config f.ini", 3307 still wins
    // over the file's Port.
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
        // A bad or unreadable settings file is reported as a usage error, with the usage exit
        // code.
        throw UsageError(e.Message());
    }

    // --config is listed so that this second pass skips over its value instead of taking it as the
    // command.
    const QStringList valued = {"--config", "--folder", "--program", "--key", "--server", "--port", "--database",
        "--user", "--password", "--client-user", "--client-host", "--client-password", "--version", "--to"};
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == u"--create-client") {
            s.createClient = true;
            continue;
        }
        // The first word that is not an option becomes the command; every later one is an operand,
        // e.g. "publish app.exe --version 1.2" gives the command publish and the operand app.exe.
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
        // The next argument is taken as the value even if it starts with "--", so it never becomes
        // an operand.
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
    // Checked after both sources so that either one can supply the name; version texts are checked
    // by the commands that use them.
    if (const QString problem = nameProblem(s.program, QStringLiteral("program name")); !problem.isEmpty())
        throw UsageError(problem);
    return s;
}

void needFolder(const Settings& s)
{
    // A missing folder setting is a usage error, but a setting that names no folder is an
    // Exception, so the two end with different exit codes.
    if (s.folder.isEmpty())
        throw UsageError(QStringLiteral("no release folder: give --folder or [Release] Folder"));
    if (!QFileInfo(s.folder).isDir())
        throw Exception(QStringLiteral("the release folder %1 is not a folder").arg(s.folder));
}
} // namespace velkaro::release::detail
