// The real update client (offscreen) against scripted hostile application
// servers: whatever the server does, one SIGTERM ends the program as the
// signal ends it, within the bound the client promises.

#include "endtoend/UpdaterFolder.h"
#include "remote/RemoteTestSupport.h"
#include "support/AppServerPeer.h"
#include "support/LinkPeer.h"
#include "support/MySqlTestServer.h"
#include "support/TcpPeer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// From SIGTERM to the end of the process.
constexpr int SignalBoundMs = 3000;

const QByteArray CreateReply = Block(0xDB04, Hex("09000000") + Le32(3));

// True once some socket of the machine is sending a SYN to Port and gets no
// answer (state SYN_SENT in /proc/net/tcp).
bool synSentTo(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray remote = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[2].endsWith(remote) && fields[3] == "02")
            return true;
    }
    return false;
}

struct Ending {
    bool ended = false;
    bool bySignal = false;
    int signal = 0;
    QString errors;
};

// Starts the update client in Folder, waits (boundedly) until Ready holds,
// sends one SIGTERM and waits SignalBoundMs for the process to end.
template <class Ready> Ending terminateWhen(const UpdaterFolder& folder, Ready ready)
{
    QProcess updater;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    updater.setProcessEnvironment(environment);
    updater.start(folder.Path(QStringLiteral("VelkaroVersionControl")), {});
    Ending e;
    if (!updater.waitForStarted(Patience))
        return e;
    QElapsedTimer waited;
    waited.start();
    bool isReady = false;
    while (!(isReady = ready()) && waited.elapsed() < Patience && updater.state() == QProcess::Running)
        updater.waitForFinished(20);
    if (isReady && updater.state() == QProcess::Running) {
        ::kill(pid_t(updater.processId()), SIGTERM);
        e.ended = updater.waitForFinished(SignalBoundMs);
    }
    if (!e.ended) {
        updater.kill();
        updater.waitForFinished(Patience);
    }
    e.bySignal = updater.exitStatus() == QProcess::CrashExit;
    e.signal = updater.exitCode();
    e.errors = QString::fromUtf8(updater.readAllStandardError());
    return e;
}

} // namespace

TEST(HostileServer, OneSigtermEndsTheClientAsTheSignalDoesWhereverItWaits)
{
    const QByteArray noTimeLimit = "[Socket1]\nConnectTimeout=0\n";
    {
        SCOPED_TRACE("in a connect whose SYN is dropped");
        FullListener dropping;
        ASSERT_TRUE(dropping.full) << "the accept queue never filled";
        const quint16 port = dropping.listener.Port();
        UpdaterFolder folder(ClosedPort(), port, {}, noTimeLimit);
        const Ending e = terminateWhen(folder, [&] { return synSentTo(port); });
        EXPECT_TRUE(e.ended) << S(e.errors);
        EXPECT_TRUE(e.bySignal);
        EXPECT_EQ(e.signal, SIGTERM);
    }
    {
        SCOPED_TRACE("while the window is made: the create request is never answered");
        Flag asked;
        Flag done;
        TcpPeer peer([&](platform::TcpSocket& client) {
            ReadLinkBlock(client);
            asked.Set();
            done.Await(std::chrono::milliseconds(Patience));
        });
        UpdaterFolder folder(ClosedPort(), quint16(peer.Port()), {}, noTimeLimit);
        const Ending e = terminateWhen(folder, [&] { return asked.Await(std::chrono::milliseconds(0)); });
        done.Set();
        EXPECT_TRUE(e.ended) << S(e.errors);
        EXPECT_TRUE(e.bySignal) << "no fatal error for a signal: " << S(e.errors);
        EXPECT_EQ(e.signal, SIGTERM);
    }
    {
        SCOPED_TRACE("during a flood of requests");
        std::atomic<int> written = 0;
        Flag done;
        TcpPeer peer([&](platform::TcpSocket& client) {
            ReadLinkBlock(client);
            TcpPeer::WriteAll(client, CreateReply);
            FloodWithRequests(client, written, done);
        });
        UpdaterFolder folder(ClosedPort(), quint16(peer.Port()), {}, noTimeLimit);
        const Ending e = terminateWhen(folder, [&] { return written > 10; });
        done.Set();
        EXPECT_TRUE(e.ended) << S(e.errors);
        EXPECT_TRUE(e.bySignal);
        EXPECT_EQ(e.signal, SIGTERM);
    }
    {
        SCOPED_TRACE("while the database server accepts and never greets");
        Flag accepted;
        Flag done;
        TcpPeer database([&](platform::TcpSocket&) {
            accepted.Set();
            done.Await(std::chrono::milliseconds(Patience));
        });
        TcpPeer link([&](platform::TcpSocket& client) {
            ReadLinkBlock(client);
            TcpPeer::WriteAll(client, CreateReply);
            done.Await(std::chrono::milliseconds(Patience));
        });
        UpdaterFolder folder(quint16(database.Port()), quint16(link.Port()), {}, noTimeLimit);
        const Ending e = terminateWhen(folder, [&] { return accepted.Await(std::chrono::milliseconds(0)); });
        done.Set();
        EXPECT_TRUE(e.ended) << S(e.errors);
        EXPECT_TRUE(e.bySignal) << S(e.errors);
        EXPECT_EQ(e.signal, SIGTERM);
    }
}

// A SIGTERM while the program arrives into its file beside Velkaro.exe: the
// client ends as the signal ends it, and the file is gone with it.
TEST(HostileServer, OneSigtermInTheMiddleOfADownloadLeavesNoFileBehind)
{
    VELKARO_NEED_MYSQL_SERVER(); // the version check reads the fixture's table
    Flag done;
    AppServerPeer::Script script;
    script.program = QByteArray(6 << 20, 'p');
    script.midReply = [&] { done.Await(std::chrono::milliseconds(Patience)); };
    AppServerPeer server(script);
    // A version row of its own, so that nothing of Config.cds changes
    // before the download.
    UpdaterFolder folder(quint16(TestServer().port), quint16(server.Port()), {{"ClientVersion", "Velkaro", "0.9"}});
    {
        QFile program(folder.Path(QStringLiteral("Velkaro.exe")));
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.write("old program");
    }
    const QByteArray config = readFile(folder.Path(QStringLiteral("Config.cds")));
    const QDir dir(folder.Path({}));
    const QStringList downloading = {QStringLiteral("Velkaro.exe.download-*")};
    const QStringList before = dir.entryList(QDir::Files | QDir::Hidden);

    const Ending e = terminateWhen(folder, [&] { return !dir.entryList(downloading, QDir::Files).isEmpty(); });
    done.Set();
    EXPECT_TRUE(e.ended) << S(e.errors);
    EXPECT_TRUE(e.bySignal) << S(e.errors);
    EXPECT_EQ(e.signal, SIGTERM);
    EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden), before);
    EXPECT_EQ(readFile(folder.Path(QStringLiteral("Velkaro.exe"))), QByteArray("old program"));
    EXPECT_EQ(readFile(folder.Path(QStringLiteral("Config.cds"))), config);
}
