/*
 * Turns a settings file and command-line options into TAppServerSettings through one table whose
 * rows each give an INI section and key, an optional option name, and a setter that checks a text
 * value and stores it, returning an empty string when accepted or a description of the accepted
 * values. ReadSettingsFile has core/IniFile check the file against a schema built from that table
 * and runs each setter on a copy, kept only when the whole file passes. ParseCommandLine first
 * collects the options, then reads the --config file, then applies the options over it, so an
 * option wins wherever it stands on the line.
 */
#include "appserver/ServerSettings.h"

#include "core/Exceptions.h"
#include "core/IniFile.h"

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <optional>

namespace velkaro {

namespace {

using Setter = std::function<QString(TAppServerSettings&, const QString& value, const QString& baseFolder)>;

// One row of the table; the same setter serves the file key and the option, so both accept the
// same values and report the same text.
struct Setting {
    const char* section;
    const char* key;
    const char* option; // the command-line option that sets it too, or null
    Setter set;
};

// Accepts only ASCII digits, at most 9 of them, so toLongLong cannot overflow and a sign, a space
// or a unit is refused; "0012" gives 12, "-1" and "5s" give nothing, "65536" fails the port's
// range.
std::optional<qint64> wholeNumber(const QString& value, qint64 low, qint64 high)
{
    if (value.isEmpty() || value.size() > 9)
        return std::nullopt;
    for (const QChar c : value) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    const qint64 n = value.toLongLong();
    if (n < low || n > high)
        return std::nullopt;
    return n;
}

// Makes a setter for an int field named by a member pointer; the range is checked in qint64 before
// the value is narrowed to int.
Setter number(int TAppServerSettings::*field, qint64 low, qint64 high)
{
    return [=](TAppServerSettings& s, const QString& value, const QString&) -> QString {
        const auto n = wholeNumber(value, low, high);
        if (!n)
            return QStringLiteral("a whole number from %1 to %2").arg(QString::number(low), QString::number(high));
        // Each high bound in the table fits an int, so this cast keeps the checked value.
        s.*field = int(*n);
        return {};
    };
}

// Built once, on the first call; settingsSchema, settingOf and ParseCommandLine all walk it, so a
// row added here is at once a file key and an option.
const std::vector<Setting>& settingsTable()
{
    static const std::vector<Setting> table = {
        {"Server", "Listen", "listen",
            [](TAppServerSettings& s, const QString& value, const QString&) -> QString {
                quint32 ip = 0;
                // LookUpIPv4 takes a dotted address or a host name; an empty value is refused
                // before any lookup.
                if (value.isEmpty() || !platform::LookUpIPv4(value, ip).Ok())
                    return QStringLiteral("an IPv4 address (0.0.0.0 for every interface) or a host name that resolves");
                s.listen.ip = ip;
                return {};
            }},
        {"Server", "Port", "port",
            [](TAppServerSettings& s, const QString& value, const QString&) -> QString {
                // Port 0 passes the range check and means any free port.
                const auto n = wholeNumber(value, 0, 65535);
                if (!n)
                    return QStringLiteral("a port is a whole number from 1 to 65535 (0: any free port)");
                s.listen.port = quint16(*n);
                return {};
            }},
        {"Server", "MaxConnections", "max-connections", number(&TAppServerSettings::maxConnections, 1, 1000000)},
        // The older name, from when every client had a thread of its own;
        // sites and scripts that still give it keep working.
        {"Server", "MaxClients", "max-clients", number(&TAppServerSettings::maxConnections, 1, 1000000)},
        {"Server", "LoopThreads", "loop-threads", number(&TAppServerSettings::loopThreads, 1, 64)},
        {"Server", "IdleTimeout", "idle-timeout", number(&TAppServerSettings::idleTimeoutSeconds, 1, 86400)},
        {"Server", "RequestTimeout", "request-timeout", number(&TAppServerSettings::requestTimeoutSeconds, 1, 3600)},
        {"Server", "SendTimeout", "send-timeout", number(&TAppServerSettings::sendTimeoutSeconds, 1, 3600)},
        {"Server", "MinSendRate", "min-send-rate", number(&TAppServerSettings::minSendRate, 0, 1000000000)},
        {"Server", "SendRateWindow", "send-rate-window", number(&TAppServerSettings::sendRateWindowSeconds, 1, 3600)},
        {"Server", "MaxObjectsPerLink", "max-objects-per-link",
            number(&TAppServerSettings::maxObjectsPerLink, 1, 10000)},
        {"Server", "MaxRequestsPerSecond", "max-requests-per-second",
            number(&TAppServerSettings::maxRequestsPerSecond, 1, 1000000)},
        {"Server", "StopTimeout", "stop-timeout", number(&TAppServerSettings::stopTimeoutSeconds, 0, 3600)},
        {"Release", "Folder", "release-folder",
            [](TAppServerSettings& s, const QString& value, const QString& baseFolder) -> QString {
                if (value.isEmpty())
                    return QStringLiteral("a folder may not be empty");
                // A relative value is taken from BaseFolder, which is the file's folder when read
                // from the file and the working folder for the option; Folder=../release in
                // /etc/velkaro/a.ini gives /etc/release after cleanPath.
                s.releaseFolder = QDir::cleanPath(QDir(baseFolder).absoluteFilePath(value));
                return {};
            }},
        {"Log", "Level", "log-level",
            [](TAppServerSettings& s, const QString& value, const QString&) -> QString {
                // Lowered first, so "Errors" and "REQUESTS" are accepted like the other names of
                // the file.
                const QString v = value.toLower();
                if (v == u"errors")
                    s.logLevel = LogLevel::Errors;
                else if (v == u"connections")
                    s.logLevel = LogLevel::Connections;
                else if (v == u"requests")
                    s.logLevel = LogLevel::Requests;
                else
                    return QStringLiteral("one of errors, connections, requests");
                return {};
            }},
        {"Log", "LinesPerSecond", "log-lines-per-second", number(&TAppServerSettings::logLinesPerSecond, 1, 100000)},
    };
    return table;
}

// The file's sections and keys are the table's. core/IniFile checks the text
// and the names; the table's setters check the values.
const TIniSchema& settingsSchema()
{
    // Built once, from the same sixteen rows as the setters, so the file accepts exactly the keys
    // that have a setter.
    static const TIniSchema schema = [] {
        std::vector<TIniKey> keys;
        for (const Setting& s : settingsTable())
            keys.push_back({QLatin1String(s.section), QLatin1String(s.key), {}});
        return TIniSchema(std::move(keys), QStringLiteral("[%1] takes no settings"));
    }();
    return schema;
}

// Finds the table row of a setting the schema has let through; a linear walk over the sixteen
// rows.
const Setting& settingOf(const TIniSetting& setting)
{
    for (const Setting& s : settingsTable()) {
        if (setting.Section == QLatin1String(s.section) && setting.Key == QLatin1String(s.key))
            return s;
    }
    throw Exception(QStringLiteral("%1 in section [%2] has no setter").arg(setting.Key, setting.Section));
}

} // namespace

void ReadSettingsFile(const QString& path, TAppServerSettings& settings)
{
    // Checked first, so a missing path or a folder gets its own message rather than a read error.
    if (!QFileInfo(path).isFile())
        throw Exception(QStringLiteral("The settings file %1 does not exist or is not a file").arg(path));
    const std::vector<TIniLine> lines = ini::ReadLines(path, QStringLiteral("a settings file"));
    // Absolute, so a relative Folder in the file does not depend on the working folder.
    const QString baseFolder = QFileInfo(path).absolutePath();
    // The values go into a copy first, so that a file with a mistake leaves
    // the settings as they were.
    TAppServerSettings read = settings;
    // Each value is handed to its row's setter, which writes into the copy and returns its text;
    // Check is given that text for a value that does not pass.
    const auto checkValue
        = [&](const TIniSetting& setting) { return settingOf(setting).set(read, setting.Value, baseFolder); };
    settingsSchema().Check(path, lines, checkValue);
    // Reached only when Check has returned, so the settings change all at once or not at all.
    settings = read;
}

TCommandLine ParseCommandLine(const QStringList& arguments)
{
    TCommandLine result;
    // The file first, so that the options given beside it win.
    std::vector<std::pair<const Setting*, QString>> options;
    QString configFile;
    // Help and version stop the scan where they stand: "--help --foo" prints the help, while
    // "--foo --help" raises for --foo first.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString name = arguments[i];
        if (name == u"-h" || name == u"--help") {
            result.action = TCommandLine::Action::Help;
            return result;
        }
        if (name == u"--version") {
            result.action = TCommandLine::Action::Version;
            return result;
        }
        if (!name.startsWith(QStringLiteral("--")))
            throw Exception(QStringLiteral("Unexpected argument \"%1\" (see --help)").arg(ini::Shortened(name)));
        std::optional<QString> value;
        // Only the first "=" splits, so a value may hold one itself; "--port=" gives an empty
        // value and does not take the next argument.
        if (const qsizetype eq = name.indexOf(u'='); eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
        }
        name = name.mid(2);
        const Setting* setting = nullptr;
        // Option names differ from row to row, so at most one row matches.
        for (const Setting& s : settingsTable()) {
            if (s.option != nullptr && name == QLatin1String(s.option))
                setting = &s;
        }
        // --config is the only option without a row; it names the file rather than setting a
        // value.
        if (setting == nullptr && name != u"config")
            throw Exception(QStringLiteral("Unknown option --%1 (see --help)").arg(ini::Shortened(name)));
        // Without "=", the next argument is the value even when it starts with "--"; "--port
        // --listen" sets the port to "--listen" and fails there.
        if (!value) {
            if (i + 1 >= arguments.size())
                throw Exception(QStringLiteral("The option --%1 needs a value").arg(name));
            value = arguments[++i];
        }
        // A --config given twice keeps only the last file.
        if (setting == nullptr)
            configFile = *value;
        else
            options.emplace_back(setting, *value);
    }

    // Applied over the defaults before any option, which is what makes the options win over the
    // file.
    if (!configFile.isEmpty())
        ReadSettingsFile(configFile, result.settings);
    // Option values such as a relative --release-folder are taken from the folder the program was
    // started in.
    const QString workingFolder = QDir::currentPath();
    for (const auto& [setting, value] : options) {
        const QString why = setting->set(result.settings, value, workingFolder);
        if (!why.isEmpty())
            throw Exception(QStringLiteral("Invalid value \"%1\" for --%2: %3")
                                .arg(ini::Shortened(value), QLatin1String(setting->option), why));
    }
    // Checked after both sources, since either may give the folder.
    if (result.settings.releaseFolder.isEmpty())
        throw Exception(QStringLiteral("No release folder given: use --release-folder or Folder in section [Release]"));
    return result;
}

QString UsageText()
{
    return QStringLiteral(
        "Usage: VelkaroAppServer [--config FILE] [options]\n"
        "\n"
        "Serves the update client's link: creates VelkaroAS.VelkaroDM objects and answers\n"
        "DownloadUpdate(name) with the file <release folder>/<name>.exe.\n"
        "\n"
        "  --config FILE          settings file (INI: [Server], [Release], [Log])\n"
        "  --listen ADDRESS       IPv4 address or host name to listen on (default 0.0.0.0)\n"
        "  --port N               TCP port (default 216; 0: any free port)\n"
        "  --release-folder DIR   folder of the released programs (required)\n"
        "  --max-connections N    links open at a time; more are refused as busy (default 10000)\n"
        "                         (--max-clients, MaxClients: its older name)\n"
        "  --loop-threads N       event-loop threads serving the links (default 2)\n"
        "  --idle-timeout S       seconds without a request before a link is closed (default 900)\n"
        "  --request-timeout S    seconds a request may take from its first byte to its last (default 30)\n"
        "  --send-timeout S       seconds a reply may move no byte before the link is cut (default 60)\n"
        "  --min-send-rate B      bytes a second a reply must move over each window; 0: none (default 1024)\n"
        "  --send-rate-window S   seconds of that window (default 30)\n"
        "  --max-objects-per-link N     objects one link may hold (default 16)\n"
        "  --max-requests-per-second N  requests one link may make in a second (default 50)\n"
        "  --stop-timeout S       seconds running replies get to finish on SIGTERM (default 10)\n"
        "  --log-level LEVEL      errors, connections or requests (default requests)\n"
        "  --log-lines-per-second N     log lines of one link in a second; the rest are counted (default 20)\n"
        "  --help, --version\n"
        "\n"
        "Options given on the command line win over the file. The log goes to standard error.\n"
        "SIGHUP reads the file again and applies the log level and the limits to every link;\n"
        "the listen address, port, release folder and LoopThreads stay until a restart.\n");
}

} // namespace velkaro
