// The server's settings file and command line.

#include "appserver/ServerSettings.h"

#include "core/Exceptions.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// The fixture gives each test its own temporary folder. writeFile always writes the same file name
// there and truncates it, so loops reuse one path.
class ServerSettingsTest : public ::testing::Test {
protected:
    QString writeFile(const QByteArray& text)
    {
        const QString path = dir_.path() + QStringLiteral("/VelkaroAppServer.ini");
        QFile file(path);
        // This is EXPECT rather than ASSERT because the helper returns a value; a failed open is
        // reported and the test goes on.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return path;
    }
    QTemporaryDir dir_;
};

TEST_F(ServerSettingsTest, TheFileSetsEverySettingAndTheCommandLineWins)
{
    // The text mixes leading spaces, a key in capitals, comment lines starting with ; and #, and a
    // blank between sections. Every value must still come through, so keys are matched without
    // case and the spaces around them are dropped.
    const QString path = writeFile("; sample\n"
                                   "[server]\n"
                                   "  Listen = 127.0.0.1\n"
                                   "PORT=2160\n"
                                   "MaxConnections=8\n"
                                   "LoopThreads=3\n"
                                   "IdleTimeout=60\n"
                                   "RequestTimeout=5\n"
                                   "SendTimeout=7\n"
                                   "MinSendRate=0\n"
                                   "SendRateWindow=4\n"
                                   "MaxObjectsPerLink=2\n"
                                   "MaxRequestsPerSecond=9\n"
                                   "StopTimeout=0\n"
                                   "# the programs\n"
                                   "[Release]\n"
                                   "Folder=release\n"
                                   "[Log]\n"
                                   "Level=Connections\n"
                                   "LinesPerSecond=11\n");
    TCommandLine line = ParseCommandLine({QStringLiteral("--config"), path});
    EXPECT_EQ(line.action, TCommandLine::Action::Serve);
    const TAppServerSettings& s = line.settings;
    // Listen and Port from the file end up in one address.
    EXPECT_EQ(s.listen, (platform::SocketAddress {platform::SocketAddress::Loopback, 2160}));
    EXPECT_EQ(s.maxConnections, 8);
    EXPECT_EQ(s.loopThreads, 3);
    EXPECT_EQ(s.idleTimeoutSeconds, 60);
    EXPECT_EQ(s.requestTimeoutSeconds, 5);
    EXPECT_EQ(s.sendTimeoutSeconds, 7);
    EXPECT_EQ(s.minSendRate, 0);
    EXPECT_EQ(s.sendRateWindowSeconds, 4);
    EXPECT_EQ(s.maxObjectsPerLink, 2);
    EXPECT_EQ(s.maxRequestsPerSecond, 9);
    EXPECT_EQ(s.stopTimeoutSeconds, 0);
    EXPECT_EQ(s.logLevel, LogLevel::Connections);
    EXPECT_EQ(s.logLinesPerSecond, 11);
    // A relative folder is relative to the file.
    EXPECT_EQ(s.releaseFolder, dir_.path() + QStringLiteral("/release"));

    // --port is given before --config and still wins, so the command line applies over the file
    // whatever the order. "errors" in lower case is accepted as a level. Settings the command line
    // does not name, such as MaxConnections, keep the file's values.
    line = ParseCommandLine(
        {QStringLiteral("--port=216"), QStringLiteral("--config"), path, QStringLiteral("--release-folder"),
            QStringLiteral("/srv/velkaro"), QStringLiteral("--log-level"), QStringLiteral("errors")});
    EXPECT_EQ(line.settings.listen.port, 216);
    EXPECT_EQ(line.settings.releaseFolder, QStringLiteral("/srv/velkaro"));
    EXPECT_EQ(line.settings.logLevel, LogLevel::Errors);
    EXPECT_EQ(line.settings.maxConnections, 8);

    // Both the --option=value form and the --option value form are accepted.
    line = ParseCommandLine({QStringLiteral("--config"), path, QStringLiteral("--max-connections=3"),
        QStringLiteral("--max-objects-per-link"), QStringLiteral("5"), QStringLiteral("--min-send-rate=100")});
    EXPECT_EQ(line.settings.maxConnections, 3);
    // The older name of the setting.
    EXPECT_EQ(ParseCommandLine({QStringLiteral("--release-folder=/r"), QStringLiteral("--max-clients=64")})
                  .settings.maxConnections,
        64);
    EXPECT_EQ(line.settings.maxObjectsPerLink, 5);
    EXPECT_EQ(line.settings.minSendRate, 100);
}

// The sample shipped for administrators holds the defaults, and stays valid.
TEST_F(ServerSettingsTest, TheShippedSampleFileIsValidAndHoldsTheDefaults)
{
    // The sample names a release folder, so the expected defaults take the same folder; every
    // other field is compared with a default-built settings object.
    TAppServerSettings defaults;
    defaults.releaseFolder = QStringLiteral("/srv/velkaro/release");
    TAppServerSettings read;
    // ReadSettingsFile throws on any mistake, so an invalid sample fails the test here.
    ReadSettingsFile(QStringLiteral(VELKARO_SAMPLE_SETTINGS), read);
    EXPECT_EQ(read.listen, defaults.listen);
    EXPECT_EQ(read.releaseFolder, defaults.releaseFolder);
    EXPECT_EQ(read.maxConnections, defaults.maxConnections);
    EXPECT_EQ(read.loopThreads, defaults.loopThreads);
    EXPECT_EQ(read.idleTimeoutSeconds, defaults.idleTimeoutSeconds);
    EXPECT_EQ(read.requestTimeoutSeconds, defaults.requestTimeoutSeconds);
    EXPECT_EQ(read.sendTimeoutSeconds, defaults.sendTimeoutSeconds);
    EXPECT_EQ(read.minSendRate, defaults.minSendRate);
    EXPECT_EQ(read.sendRateWindowSeconds, defaults.sendRateWindowSeconds);
    EXPECT_EQ(read.maxObjectsPerLink, defaults.maxObjectsPerLink);
    EXPECT_EQ(read.maxRequestsPerSecond, defaults.maxRequestsPerSecond);
    EXPECT_EQ(read.stopTimeoutSeconds, defaults.stopTimeoutSeconds);
    EXPECT_EQ(read.logLevel, defaults.logLevel);
    EXPECT_EQ(read.logLinesPerSecond, defaults.logLinesPerSecond);
}

TEST_F(ServerSettingsTest, DefaultsWithoutAFile)
{
    const TCommandLine line = ParseCommandLine({QStringLiteral("--release-folder"), QStringLiteral("/srv/r")});
    // With no file, the server listens on any address, port 216.
    EXPECT_EQ(line.settings.listen, (platform::SocketAddress {platform::SocketAddress::Any, 216}));
    EXPECT_EQ(line.settings.maxConnections, 10000);
    EXPECT_EQ(line.settings.maxObjectsPerLink, 16);
    EXPECT_EQ(line.settings.logLevel, LogLevel::Requests);
    // --help and --version give their action without a release folder.
    EXPECT_EQ(ParseCommandLine({QStringLiteral("--help")}).action, TCommandLine::Action::Help);
    EXPECT_EQ(ParseCommandLine({QStringLiteral("--version")}).action, TCommandLine::Action::Version);
}

TEST_F(ServerSettingsTest, MistakesInTheFileNameTheLineAndTheKey)
{
    // Each message is only the start of the error text after the path and a comma, so long tails
    // such as the full list of keys can be left out.
    const struct {
        const char* text;
        const char* message; // after "<path>, "
    } cases[] = {
        {"[Server]\nPort=99999\n",
            "line 2: invalid value \"99999\" for key Port in section [Server]: a port is a whole number from 1 to "
            "65535 "
            "(0: any free port)"},
        {"[Server]\nPort=21x\n", "line 2: invalid value \"21x\" for key Port"},
        {"[Server]\nMaxConnections=0\n",
            "line 2: invalid value \"0\" for key MaxConnections in section [Server]: a whole "
            "number from 1 to 1000000"},
        {"[Server]\nSendRateWindow=0\n", "line 2: invalid value \"0\" for key SendRateWindow"},
        {"[Server]\nListen=not an address\n", "line 2: invalid value \"not an address\" for key Listen"},
        {"[Server]\nPort=216\nport=217\n", "line 3: key Port in section [Server] was already set on line 2"},
        // A section may come again, a key still only once.
        {"[Server]\nPort=216\n[Log]\nLevel=errors\n[server]\nPORT=217\n",
            "line 6: key Port in section [Server] was already set on line 2"},
        {"[Server]\nColour=blue\n", "line 2: unknown key Colour in section [Server]; [Server] takes Listen, Port, "},
        {"[Release]\nListen=1.2.3.4\n", "line 2: unknown key Listen in section [Release]"},
        {"\n[Socket1]\nPort=216\n", "line 2: unknown section [Socket1]; the file takes [Server], [Release], [Log]"},
        {"Port=216\n", "line 1: key Port stands before any [section]"},
        {"[Server\n", "line 1: malformed section line \"[Server\""},
        {"[Server]\nPort\n", "line 2: expected key=value, found \"Port\""},
        {"[Server]\nPort=21\x01\n", "line 2: control character U+0001 in the line"},
        {"[Server]\nListen=\xff\n", "line 2: not UTF-8 text"},
        {"[Log]\nLevel=verbose\n",
            "line 2: invalid value \"verbose\" for key Level in section [Log]: one of errors, "
            "connections, requests"},
        {"[Release]\nFolder=\n",
            "line 2: invalid value \"\" for key Folder in section [Release]: a folder may not be "
            "empty"},
    };
    // Each case overwrites the same file and must throw; a parse that succeeds is recorded as a
    // failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QString path = writeFile(c.text);
        try {
            ParseCommandLine({QStringLiteral("--config"), path});
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            // startsWith lets a case pin only the leading part of a message.
            EXPECT_TRUE(e.Message().startsWith(path + QStringLiteral(", ") + QString::fromUtf8(c.message)))
                << S(e.Message());
        }
    }
}

// A file with a mistake changes nothing: SIGHUP keeps the settings in force.
TEST_F(ServerSettingsTest, AFileWithAMistakeLeavesTheSettingsAsTheyWere)
{
    // Starts from the defaults plus a folder, and keeps a copy to compare with.
    TAppServerSettings settings;
    settings.releaseFolder = QStringLiteral("/srv/before");
    const TAppServerSettings before = settings;
    // The only mistake is the last line, after valid values in all three sections. The assertions
    // require that none of the earlier values stick, so nothing may be applied until the whole
    // file has parsed.
    const QString path = writeFile("[Server]\nPort=2160\nMaxConnections=5\n[Release]\nFolder=/srv/after\n"
                                   "[Log]\nLevel=errors\nColour=blue\n");
    EXPECT_THROW(ReadSettingsFile(path, settings), Exception);
    EXPECT_EQ(settings.listen, before.listen);
    EXPECT_EQ(settings.maxConnections, before.maxConnections);
    EXPECT_EQ(settings.releaseFolder, before.releaseFolder);
    EXPECT_EQ(settings.logLevel, before.logLevel);
}

TEST_F(ServerSettingsTest, AFileLargerThan64KiBIsRefused)
{
    // Each filler line is 80 bytes: two for "; ", 77 for x and one for the newline. The text
    // starts at 19 bytes and grows until it passes 65536.
    QByteArray text = "[Server]\nPort=2160\n";
    while (text.size() <= 64 * 1024)
        text += "; " + QByteArray(77, 'x') + '\n';
    const QString path = writeFile(text);
    TAppServerSettings settings;
    try {
        ReadSettingsFile(path, settings);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(
            e.Message(), path + QStringLiteral(": a settings file holds at most 65536 bytes; this one is larger"));
    }
    // Whole lines up to the limit are read.
    text.truncate(64 * 1024);
    // Cutting to 65536 bytes and then back to the last newline leaves a file within the limit that
    // ends in a whole line, and its Port line is still read.
    text.truncate(text.lastIndexOf('\n') + 1);
    ReadSettingsFile(writeFile(text), settings);
    EXPECT_EQ(settings.listen.port, 2160);
}

TEST_F(ServerSettingsTest, MistakesOnTheCommandLine)
{
    // Command-line messages have no path prefix and are compared in full.
    const struct {
        QStringList arguments;
        const char* message;
    } cases[] = {
        {{}, "No release folder given: use --release-folder or Folder in section [Release]"},
        {{QStringLiteral("--colour"), QStringLiteral("x")}, "Unknown option --colour (see --help)"},
        {{QStringLiteral("serve")}, "Unexpected argument \"serve\" (see --help)"},
        {{QStringLiteral("--port")}, "The option --port needs a value"},
        {{QStringLiteral("--port"), QStringLiteral("-1"), QStringLiteral("--release-folder"), QStringLiteral("r")},
            "Invalid value \"-1\" for --port: a port is a whole number from 1 to 65535 (0: any free port)"},
        {{QStringLiteral("--config"), QStringLiteral("/nonexistent/VelkaroAppServer.ini")},
            "The settings file /nonexistent/VelkaroAppServer.ini does not exist or is not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(S(c.arguments.join(u' ')));
        try {
            ParseCommandLine(c.arguments);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), QString::fromUtf8(c.message));
        }
    }
}

} // namespace
