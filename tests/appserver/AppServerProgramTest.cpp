// The VelkaroAppServer program itself: its command line, stopping cleanly
// on SIGTERM and SIGINT, reading its settings again on SIGHUP, telling the
// service manager when it is ready, and going on when it runs out of
// descriptors.

#include "appserver/AppServerTestSupport.h"

#include "core/Exceptions.h"
#include "remote/RemoteTestSupport.h"
#include "support/Fixtures.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <QFile>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

const QString Program = QStringLiteral(VELKARO_APPSERVER_PROGRAM);

// Reads the server's log until it says where it listens; 0 when it did not.
quint16 waitForPort(QProcess& server, QByteArray& log)
{
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    while (server.waitForReadyRead(Patience)) {
        log += server.readAllStandardError();
        const QRegularExpressionMatch m = listening.match(QString::fromUtf8(log));
        if (m.hasMatch())
            return quint16(m.captured(1).toUInt());
    }
    return 0;
}

// Reads the server's log until Count lines contain Part; false when they
// did not come in time.
bool waitForLog(QProcess& server, QByteArray& log, const QString& part, int count = 1)
{
    for (;;) {
        if (QString::fromUtf8(log).count(part) >= count)
            return true;
        if (!server.waitForReadyRead(Patience))
            return false;
        log += server.readAllStandardError();
    }
}

QStringList listenHere(const QString& releaseFolder)
{
    return {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
        QStringLiteral("--release-folder"), releaseFolder};
}

void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(text), text.size());
}

TEST(AppServerProgram, StopsCleanlyOnSigtermAndSigint)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        QTemporaryDir release;
        QProcess server;
        server.setReadChannel(QProcess::StandardError);
        server.start(Program,
            {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
                QStringLiteral("--release-folder"), release.path(), QStringLiteral("--stop-timeout"),
                QStringLiteral("2")});
        QByteArray log;
        const quint16 port = waitForPort(server, log);
        ASSERT_NE(port, 0) << log.toStdString();

        // A client with an open, idle link.
        LinkClient client(port);
        const Variant appServer = client.interpreter.CallCreateObject(QStringLiteral("VelkaroAS.VelkaroDM"));
        ASSERT_EQ(appServer.VType(), varDispatch);

        ASSERT_EQ(::kill(pid_t(server.processId()), signal), 0);
        ASSERT_TRUE(server.waitForFinished(Patience));
        log += server.readAllStandardError();
        EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(server.exitCode(), 0);
        const QString text = QString::fromUtf8(log);
        EXPECT_TRUE(
            text.contains(signal == SIGTERM ? QStringLiteral("SIGTERM received") : QStringLiteral("SIGINT received")))
            << S(text);
        EXPECT_TRUE(text.contains(QStringLiteral("closed: the server is stopping"))) << S(text);
        EXPECT_TRUE(text.contains(QStringLiteral(" stopped\n"))) << S(text);
        // The client's link has ended.
        EXPECT_THROW(client.transport.Receive(true), Exception);
    }
}

// SIGHUP reads the file again: new limits and log level apply to the link
// that is open, which stays open; a file with a mistake changes nothing.
TEST(AppServerProgram, SighupReadsTheSettingsAgainWithoutDroppingLinks)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("VelkaroAppServer.ini"));
    writeFile(ini, "[Server]\nListen=127.0.0.1\nPort=0\nMaxObjectsPerLink=1\n[Release]\nFolder=.\n");
    QProcess server;
    server.setReadChannel(QProcess::StandardError);
    server.start(Program, {QStringLiteral("--config"), ini});
    QByteArray log;
    const quint16 port = waitForPort(server, log);
    ASSERT_NE(port, 0) << log.toStdString();

    RawClient client(port);
    client.Write(CreateObjectRequest());
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(Block(0xDB04, Hex("09000000 00000000"))));

    // A mistake: the settings in force stay.
    writeFile(ini, "[Server]\nListen=127.0.0.1\nPort=0\nMaxObjectsPerLink=two\n[Release]\nFolder=.\n");
    ASSERT_EQ(::kill(pid_t(server.processId()), SIGHUP), 0);
    ASSERT_TRUE(waitForLog(server, log, QStringLiteral("the settings in force stay:"))) << log.toStdString();

    // The port changes too, which waits for a restart.
    writeFile(
        ini, "[Server]\nListen=127.0.0.1\nPort=1\nMaxObjectsPerLink=2\n[Release]\nFolder=.\n[Log]\nLevel=errors\n");
    ASSERT_EQ(::kill(pid_t(server.processId()), SIGHUP), 0);
    ASSERT_TRUE(waitForLog(server, log, QStringLiteral("settings read again: log level errors"))) << log.toStdString();
    EXPECT_TRUE(waitForLog(server, log, QStringLiteral("take effect at the next start")));
    client.Write(CreateObjectRequest());
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(Block(0xDB04, Hex("09000000 01000000"))));

    ASSERT_EQ(::kill(pid_t(server.processId()), SIGTERM), 0);
    ASSERT_TRUE(server.waitForFinished(Patience));
    log += server.readAllStandardError();
    EXPECT_EQ(server.exitCode(), 0);
    // Requests were logged before the reload only.
    EXPECT_EQ(QString::fromUtf8(log).count(QStringLiteral("CreateObject")), 1) << log.toStdString();
}

// Under systemd (Type=notify) the server says READY=1 once it listens and
// STOPPING=1 when a signal stops it, on the socket NOTIFY_SOCKET names.
TEST(AppServerProgram, TellsTheServiceManagerWhenItIsReadyAndWhenItStops)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(size_t(path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(manager, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const timeval patience {Patience / 1000, 0};
    ::setsockopt(manager, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    auto nextMessage = [&] {
        char buffer[512];
        const ssize_t got = ::recv(manager, buffer, sizeof buffer, 0);
        return got > 0 ? QString::fromUtf8(buffer, got) : QString();
    };

    QTemporaryDir release;
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromUtf8(path));
    server.setProcessEnvironment(environment);
    server.setReadChannel(QProcess::StandardError);
    server.start(Program, listenHere(release.path()));
    QByteArray log;
    const quint16 port = waitForPort(server, log);
    ASSERT_NE(port, 0) << log.toStdString();
    EXPECT_EQ(nextMessage(), QStringLiteral("READY=1\nSTATUS=listening on port %1").arg(port));

    ASSERT_EQ(::kill(pid_t(server.processId()), SIGTERM), 0);
    EXPECT_EQ(nextMessage(), QStringLiteral("STOPPING=1"));
    ASSERT_TRUE(server.waitForFinished(Patience));
    EXPECT_EQ(server.exitCode(), 0);
    ::close(manager);
}

// With few descriptors, clients beyond them are taken off the listening
// queue and refused with an error block, never left waiting; the server
// neither ends nor spins, and serves again once links have closed.
TEST(AppServerProgram, ClientsBeyondTheDescriptorsAreRefusedAndTheServerGoesOn)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks open descriptors; without any left they
    // report errors that are not the server's.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    constexpr int Clients = 60;
    QTemporaryDir release;
    QProcess server;
    // A limit of 40 descriptors, plus one for each low one the child
    // inherits (left open without close-on-exec by the test process).
    server.setChildProcessModifier([] {
        rlim_t limit = 40;
        for (int fd = 3; rlim_t(fd) < limit; ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags != -1 && (flags & FD_CLOEXEC) == 0)
                ++limit;
        }
        const rlimit few {limit, limit};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    server.setReadChannel(QProcess::StandardError);
    server.start(Program,
        listenHere(release.path()) + QStringList {QStringLiteral("--log-level"), QStringLiteral("connections")});
    QByteArray log;
    const quint16 port = waitForPort(server, log);
    ASSERT_NE(port, 0) << log.toStdString();
    EXPECT_TRUE(log.contains("downloading links; fewer than MaxConnections 10000")) << log.toStdString();

    const QByteArray noRoom = ErrorBlock(TAppServer::NoRoomText());
    int served = 0;
    int refused = 0;
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < Clients; ++i) {
            clients.push_back(std::make_unique<RawClient>(port));
            clients.back()->Write(Block(CallSig | asGetServers, {}));
            const QByteArray answer = clients.back()->ReadBlock();
            if (answer.startsWith(Le32(ResultSig | asGetServers)))
                ++served;
            else if (answer == noRoom)
                ++refused;
            else
                ADD_FAILURE() << "client " << i << ": " << ToHex(answer).toStdString() << "\n"
                              << (log += server.readAllStandardError()).toStdString();
        }
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(served + refused, Clients);
    ASSERT_TRUE(waitForLog(server, log, QStringLiteral(" closed: "), served)) << log.toStdString();
    EXPECT_TRUE(log.contains("refused: Too many open files")) << log.toStdString();
    // Every refusal took a waiting client; accepting never had to rest.
    EXPECT_FALSE(log.contains("accepting rests")) << log.toStdString();

    LinkClient after(port);
    EXPECT_EQ(after.interpreter.CallCreateObject(u"VelkaroAS.VelkaroDM"_qs).VType(), varDispatch);
    ASSERT_EQ(::kill(pid_t(server.processId()), SIGTERM), 0);
    ASSERT_TRUE(server.waitForFinished(Patience));
    EXPECT_EQ(server.exitCode(), 0);
}

TEST(AppServerProgram, TheCommandLineIsCheckedBeforeAnythingStarts)
{
    QTemporaryDir release;
    const struct {
        QStringList arguments;
        int exitCode;
        const char* output;
    } cases[] = {
        {{QStringLiteral("--help")}, 0, "Usage: VelkaroAppServer"},
        {{QStringLiteral("--bogus"), QStringLiteral("1")}, 2, "VelkaroAppServer: Unknown option --bogus (see --help)"},
        {{QStringLiteral("--release-folder"), release.path() + QStringLiteral("/none")}, 1,
            "does not exist or is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(S(c.arguments.join(u' ')));
        QProcess server;
        server.start(Program, c.arguments);
        ASSERT_TRUE(server.waitForFinished(Patience));
        EXPECT_EQ(server.exitCode(), c.exitCode);
        const QString output = QString::fromUtf8(server.readAllStandardOutput() + server.readAllStandardError());
        EXPECT_TRUE(output.contains(QString::fromUtf8(c.output))) << S(output);
    }
}

} // namespace
