// The whole update with the real programs and servers: the update client
// (offscreen), our application server releasing the sample client
// Velkaro.exe, and the throwaway MariaDB. The servers are ctest fixtures;
// each test runs the update client in a folder of its own.

#include "endtoend/LinkProxy.h"
#include "endtoend/UpdaterFolder.h"

#include "data/ClientDataSet.h"
#include "data/Field.h"
#include "support/Fixtures.h"
#include "support/MySqlTestServer.h"
#include "support/TcpPeer.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

const QString AppServerProgram = QStringLiteral(VELKARO_APPSERVER_PROGRAM);
const QString SampleVersion = QStringLiteral(VELKARO_SAMPLE_CLIENT_VERSION);

// The fixture's application server, from the file its start wrote.
struct AppServerFixture {
    quint16 port = 0;
    QString release;
};

const AppServerFixture& appServer()
{
    // The file is read once, on the first call, and the result is kept for the rest of the test
    // process. If the file cannot be opened, this throws, so every test that needs the server
    // fails with the ctest hint instead of using port 0.
    static const AppServerFixture fixture = [] {
        AppServerFixture f;
        QFile file(QStringLiteral(VELKARO_APPSERVER_ENV_FILE));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("no application server: run the tests through ctest");
        // The mid offsets are the exact lengths of the two prefixes: "VELKARO_APPSERVER_PORT=" is
        // 23 characters and "VELKARO_APPSERVER_RELEASE=" is 26. Any other line is ignored. A
        // missing line leaves the port at 0 or the release empty.
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith("VELKARO_APPSERVER_PORT="))
                f.port = quint16(line.mid(23).toUInt());
            else if (line.startsWith("VELKARO_APPSERVER_RELEASE="))
                f.release = QString::fromUtf8(line.mid(26));
        }
        return f;
    }();
    return fixture;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { VELKARO_NEED_MYSQL_SERVER(); }
    static quint16 databasePort() { return quint16(TestServer().port); }
    // This must equal the version in the fixture's table, because the first run records it as
    // ClientVersion.
    static QString databaseVersion() { return QStringLiteral("1.0.0"); } // the fixture's tbVersionControl
};

// The success path, then a second run with the versions equal.
TEST_F(EndToEnd, TheUpdateDownloadsRecordsAndStartsTheClientAndASecondRunOnlyStartsIt)
{
    // The proxy sits between the updater and the fixture's application server, so the blocks the
    // client sent can be checked after each run.
    LinkProxy proxy(appServer().port);
    // The unrelated Other/Key row checks that recording the version leaves the other rows of
    // Config.cds as they were.
    UpdaterFolder folder(
        databasePort(), proxy.Port(), {{QStringLiteral("Other"), QStringLiteral("Key"), QStringLiteral("kept")}});

    const UpdaterFolder::Run first = folder.RunUpdater();
    EXPECT_TRUE(first.ended);
    EXPECT_EQ(first.exitCode, 0) << S(first.errors);
    const QByteArray released = readFile(appServer().release + QStringLiteral("/Velkaro.exe"));
    // Without this check, two empty files would compare equal and pass.
    ASSERT_FALSE(released.isEmpty());
    EXPECT_TRUE(readFile(folder.Path(QStringLiteral("Velkaro.exe"))) == released);
    EXPECT_EQ(folder.ConfigValue(QStringLiteral("ClientVersion"), QStringLiteral("Velkaro")), databaseVersion());
    EXPECT_EQ(folder.ConfigValue(QStringLiteral("Other"), QStringLiteral("Key")), QStringLiteral("kept"));
    QStringList started = folder.Started(1);
    ASSERT_EQ(started.size(), 1);
    // Each start of the sample client adds one line, "<version> <pid>", so the line must begin
    // with the built version and a space.
    EXPECT_TRUE(started[0].startsWith(SampleVersion + u' ')) << S(started[0]);
    // Created, looked up, invoked, freed: the exchange of a download.
    EXPECT_EQ(proxy.ClientBlocks(), (QList<qint32> {0xDA04, 0xDA03, 0xDA02, 0xDA05}));

    // The timestamp is taken before the second run, and the 20 ms pause lets any rewrite of the
    // program show as a changed modification time.
    const QDateTime written = QFileInfo(folder.Path(QStringLiteral("Velkaro.exe"))).lastModified();
    QThread::msleep(20);
    const UpdaterFolder::Run second = folder.RunUpdater();
    EXPECT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 0) << S(second.errors);
    EXPECT_EQ(QFileInfo(folder.Path(QStringLiteral("Velkaro.exe"))).lastModified(), written);
    started = folder.Started(2);
    // Equal versions still start the client, so there are now two start lines.
    EXPECT_EQ(started.size(), 2);
    // The second link: created and freed, nothing downloaded.
    EXPECT_EQ(proxy.ClientBlocks(), (QList<qint32> {0xDA04, 0xDA03, 0xDA02, 0xDA05, 0xDA04, 0xDA05}));
}

// A failed cycle leaves the old program and the recorded version as they
// were, and starts nothing.
class FailedUpdate : public EndToEnd {
protected:
    // These are the three things a failed cycle must leave untouched: the old program's bytes, the
    // recorded version 0.9, and no start line.
    void expectNothingChanged(const UpdaterFolder& folder)
    {
        EXPECT_EQ(readFile(folder.Path(QStringLiteral("Velkaro.exe"))), QByteArray("the old program"));
        EXPECT_EQ(
            folder.ConfigValue(QStringLiteral("ClientVersion"), QStringLiteral("Velkaro")), QStringLiteral("0.9"));
        EXPECT_TRUE(folder.Started().isEmpty());
    }
    static QList<QStringList> oldRows()
    {
        return {{QStringLiteral("ClientVersion"), QStringLiteral("Velkaro"), QStringLiteral("0.9")}};
    }
    static void writeOldProgram(const UpdaterFolder& folder)
    {
        QFile program(folder.Path(QStringLiteral("Velkaro.exe")));
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.write("the old program");
    }
};

TEST_F(FailedUpdate, TheApplicationServerDownAtStartIsFatal)
{
    // Nothing listens on the application server port, so the first connect is refused. That is
    // fatal: the process ends with exit code 1 and the exception text.
    UpdaterFolder folder(databasePort(), ClosedPort(), oldRows());
    writeOldProgram(folder);
    const UpdaterFolder::Run run = folder.RunUpdater();
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.errors.contains(QStringLiteral("VelkaroVersionControl: Exception ")));
    EXPECT_TRUE(run.errors.contains(QStringLiteral("in module VelkaroVersionControl.")));
    EXPECT_TRUE(run.errors.contains(QStringLiteral("Connection refused"))) << S(run.errors);
    expectNothingChanged(folder);
}

TEST_F(FailedUpdate, TheServerDroppingTheLinkMidDownloadChangesNothing)
{
    // The create and look-up replies (16 and 24 bytes), the download's
    // header (36 bytes) and a little of the program, then nothing.
    LinkProxy proxy(appServer().port, 16 + 24 + 36 + 5000);
    // The cut is the sum 16 + 24 + 36 + 5000 = 5076 bytes from the server. The proxy then shuts
    // both sides, part way through the program.
    UpdaterFolder folder(databasePort(), proxy.Port(), oldRows());
    writeOldProgram(folder);
    const UpdaterFolder::Run run = folder.RunUpdater(QStringLiteral("Error reading from socket"));
    EXPECT_FALSE(run.ended) << "a failed cycle keeps the window open";
    EXPECT_TRUE(run.errors.contains(QStringLiteral("VelkaroVersionControl: Error reading from socket")))
        << S(run.errors);
    // Only the first three blocks are compared, because what the client sends after the cut is not
    // fixed.
    EXPECT_EQ(proxy.ClientBlocks().mid(0, 3), (QList<qint32> {0xDA04, 0xDA03, 0xDA02}));
    expectNothingChanged(folder);
}

TEST_F(FailedUpdate, AProgramTheServerDoesNotHoldIsReportedWithTheServersDescription)
{
    // A server of its own, with an empty release folder.
    QTemporaryDir release;
    QProcess server;
    server.setReadChannel(QProcess::StandardError);
    server.start(AppServerProgram,
        {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
            QStringLiteral("--release-folder"), release.path()});
    QByteArray log;
    quint16 port = 0;
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    while (port == 0 && server.waitForReadyRead(Patience)) {
        log += server.readAllStandardError();
        const QRegularExpressionMatch m = listening.match(QString::fromUtf8(log));
        if (m.hasMatch())
            port = quint16(m.captured(1).toUInt());
    }
    // A port still at 0 means the server never reported one, and the collected log is shown.
    ASSERT_NE(port, 0) << log.toStdString();

    UpdaterFolder folder(databasePort(), port, oldRows());
    writeOldProgram(folder);
    const QString description = QStringLiteral("The application server has no program \"Velkaro\" to hand out");
    const UpdaterFolder::Run run = folder.RunUpdater(description);
    // The server is terminated only after the run, so the updater found it up and got its reply.
    server.terminate();
    server.waitForFinished(Patience);
    EXPECT_FALSE(run.ended);
    EXPECT_TRUE(run.errors.contains(QStringLiteral("VelkaroVersionControl: ") + description)) << S(run.errors);
    expectNothingChanged(folder);
}

TEST_F(FailedUpdate, TheDatabaseDownStopsTheCycleBeforeAnyDownload)
{
    LinkProxy proxy(appServer().port);
    // The closed database port stops the cycle before the version check. The proxy still relays
    // the link, but the download's block must never appear.
    UpdaterFolder folder(ClosedPort(), proxy.Port(), oldRows());
    writeOldProgram(folder);
    const UpdaterFolder::Run run = folder.RunUpdater(QStringLiteral("Can't connect to MySQL server"));
    EXPECT_FALSE(run.ended);
    EXPECT_TRUE(run.errors.contains(QStringLiteral("VelkaroVersionControl: Can't connect to MySQL server")))
        << S(run.errors);
    EXPECT_FALSE(proxy.ClientBlocks().contains(0xDA02));
    expectNothingChanged(folder);
}

} // namespace
