// The socket seam against real sockets on 127.0.0.1: what the MySQL client,
// the remote link and the application server rely on.

#include "platform/Socket.h"
#include "platform/Socket_p.h"
#include "support/FileSizeLimit.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <thread>

using namespace velkaro::platform;

namespace {

// Generous limits: they only keep a broken build from hanging the run.
constexpr int Patience = 10000;

// The fixed seed 1234 makes every run, and every call of the same size, produce the same bytes, so
// a failing content comparison can be reproduced.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(1234);
    // One 32-bit draw per byte, of which only the low eight bits are kept.
    for (char& c : bytes)
        c = char(generator.generate() & 0xFF);
    return bytes;
}

// Reads until the peer closes (or fails); what arrived.
QByteArray readToEnd(TcpSocket& socket)
{
    // A failed read also ends the loop, so the result cannot tell an orderly close from an error;
    // callers judge by comparing contents.
    QByteArray all;
    char chunk[65536];
    for (;;) {
        const SocketResult r = socket.Read(chunk, sizeof chunk);
        // An Ok read of zero bytes is how an orderly close by the peer shows up.
        if (!r.Ok() || r.count == 0)
            return all;
        all.append(chunk, r.count);
    }
}

// A single Read may return fewer bytes than asked, hence the loop. On close or failure the shorter
// prefix is returned, so the comparison fails visibly instead of the test hanging.
QByteArray readExactly(TcpSocket& socket, qsizetype size)
{
    QByteArray bytes(size, '\0');
    qsizetype done = 0;
    while (done < size) {
        const SocketResult r = socket.Read(bytes.data() + done, size - done);
        if (!r.Ok() || r.count == 0)
            return bytes.left(done);
        done += r.count;
    }
    return bytes;
}

// Reads the option from the system through the native handle rather than through the wrapper, so
// tests see what actually reached the socket. -1 remains if getsockopt fails, and the EXPECT then
// reports the failure.
int intOption(const TcpSocket& socket, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(int(internal::NativeHandle(socket)), level, name, &value, &size), 0);
    return value;
}

// A free port: one the system just gave out and nobody listens on now.
quint16 closedPort()
{
    // Port 0 asks the system to pick a free port, which Port() then reports.
    TcpListener listener;
    EXPECT_TRUE(listener.Listen({SocketAddress::Loopback, 0}).Ok());
    return listener.Port();
}

// A listener, a client connected to it without a time limit (as the remote
// link connects), and the server's end of that connection.
class Connected : public ::testing::Test {
protected:
    // Also run again by table tests for a fresh connection per case.
    void SetUp() override
    {
        // Both sockets are closed first, because table tests call SetUp again and each case needs
        // a new pair in place of the previous case's.
        client.Close();
        server.Close();
        ASSERT_TRUE(listener.Listen({SocketAddress::Loopback, 0}).Ok());
        ASSERT_NE(listener.Port(), 0);
        // The connect and the accept both happen on the loopback, so the connect returns once the
        // handshake is queued, even before Accept runs.
        const SocketResult connected = client.Connect({SocketAddress::Loopback, listener.Port()}, 0);
        ASSERT_TRUE(connected.Ok()) << connected.ErrorText().toStdString();
        // Accept waits at most Patience milliseconds, so a broken build fails here instead of
        // blocking the run.
        const SocketResult accepted = listener.Accept(server, Patience);
        ASSERT_TRUE(accepted.Ok()) << accepted.ErrorText().toStdString();
    }

    // The listener stays open for the whole test, so its Port() is what the client's PeerAddress
    // is compared against.
    TcpListener listener;
    TcpSocket client;
    TcpSocket server;
};

// Counts SIGPIPE while installed, in place of the default that kills the process.
std::atomic<int> sigpipes {0};
// Scoped handler swap: the constructor saves the previous SIGPIPE action in previous_ and the
// destructor puts it back, so counting lasts only as long as the counter object.
class SigpipeCounter {
public:
    SigpipeCounter()
    {
        struct sigaction counting { };
        // A lambda without captures converts to the plain function pointer that sa_handler needs.
        // It only bumps an atomic, which is one of the few things a signal handler may do.
        counting.sa_handler = [](int) { ++sigpipes; };
        // With an empty mask, no other signals are blocked while the handler runs.
        sigemptyset(&counting.sa_mask);
        ::sigaction(SIGPIPE, &counting, &previous_);
    }
    ~SigpipeCounter() { ::sigaction(SIGPIPE, &previous_, nullptr); }

private:
    struct sigaction previous_ { };
};

} // namespace

TEST_F(Connected, ExchangesBytesBothWaysAndKnowsThePeer)
{
    // The explicit length keeps the terminating zero out of the eight request bytes.
    const QByteArray request("SELECT 1", 8);
    const SocketResult sent = client.WriteAll(request.constData(), request.size());
    ASSERT_TRUE(sent.Ok());
    EXPECT_EQ(sent.count, request.size());
    EXPECT_EQ(readExactly(server, request.size()), request);

    // More than the socket buffers hold, so the writer must wait for the reader.
    const QByteArray reply = randomBytes(8 * 1024 * 1024 + 3);
    SocketResult replied;
    // WriteAll blocks until the client reads, so it runs on its own thread while the main thread
    // drains. Doing both on one thread would deadlock once the buffers fill.
    std::thread writer([&] {
        replied = server.WriteAll(reply.constData(), reply.size());
        // The shutdown gives the client its zero-byte read, which is what ends readToEnd.
        server.Shutdown();
    });
    const QByteArray received = readToEnd(client);
    // Joining first makes the thread's write to replied visible before it is checked.
    writer.join();
    EXPECT_TRUE(replied.Ok());
    EXPECT_EQ(replied.count, reply.size());
    // EXPECT_TRUE on == rather than EXPECT_EQ, so that a failure prints the two sizes instead of
    // megabytes of bytes.
    EXPECT_TRUE(received == reply) << "received " << received.size() << " of " << reply.size() << " bytes";

    EXPECT_EQ(client.PeerAddress(), (SocketAddress {SocketAddress::Loopback, listener.Port()}));
    // The server's peer port is the client's system-chosen port, which the test does not know, so
    // only the address is compared.
    EXPECT_EQ(server.PeerAddress().ip, SocketAddress::Loopback);
    // ToString gives the dotted address, a colon and the port.
    EXPECT_EQ(client.PeerAddress().ToString(), QStringLiteral("127.0.0.1:%1").arg(listener.Port()));
}

TEST_F(Connected, OptionsReachTheSystem)
{
    // The option's value is read back from the system, not from the wrapper.
    ASSERT_TRUE(client.SetNoDelay(true).Ok());
    EXPECT_NE(intOption(client, IPPROTO_TCP, TCP_NODELAY), 0);

    struct Case {
        int idleMs, intervalMs, idleSeconds, intervalSeconds;
    };
    // Each case gives milliseconds and the seconds the system should hold. Traced: 15000 and 1000
    // become 15 and 1; 1 ms becomes 1 s rather than 0; 0 and -5 both become 1; 1001 and 2500 round
    // up to 2 and 3.
    const Case cases[] = {{15000, 1000, 15, 1}, {1, 1, 1, 1}, {0, -5, 1, 1}, {1001, 2500, 2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.idleMs << " ms / " << c.intervalMs << " ms");
        ASSERT_TRUE(client.SetKeepAlive(true, c.idleMs, c.intervalMs).Ok());
        EXPECT_NE(intOption(client, SOL_SOCKET, SO_KEEPALIVE), 0);
        EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_KEEPIDLE), c.idleSeconds);
        EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_KEEPINTVL), c.intervalSeconds);
    }
    // Turning keep-alive off takes zeros for both times and clears SO_KEEPALIVE.
    ASSERT_TRUE(client.SetKeepAlive(false, 0, 0).Ok());
    EXPECT_EQ(intOption(client, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(Socket, ConnectToAClosedPortFailsAtOnceWithTheSystemsReason)
{
    TcpSocket socket;
    // Nobody listens on the port, so the loopback refuses at once, well inside Patience.
    const SocketResult r = socket.Connect({SocketAddress::Loopback, closedPort()}, Patience);
    EXPECT_EQ(r.status, SocketStatus::Failed);
    EXPECT_EQ(r.code, ECONNREFUSED);
    // ErrorText is the system's text for the code, here ECONNREFUSED.
    EXPECT_EQ(r.ErrorText(), QStringLiteral("Connection refused"));
    EXPECT_FALSE(socket.IsOpen()) << "a failed connect closes the socket";

    // The same object connects afterwards.
    TcpListener listener;
    ASSERT_TRUE(listener.Listen({SocketAddress::Loopback, 0}).Ok());
    // A failed connect leaves the object usable for a new Connect.
    EXPECT_TRUE(socket.Connect({SocketAddress::Loopback, listener.Port()}, Patience).Ok());
}

TEST(Socket, ConnectGivesUpAtItsLimit)
{
    // A listener whose queue is full drops further handshakes, so a connect
    // to it waits like one to an address where nobody answers.
    TcpListener listener;
    // A backlog of 0 keeps the accept queue as short as the system allows, and nothing ever
    // accepts.
    ASSERT_TRUE(listener.Listen({SocketAddress::Loopback, 0}, 0).Ok());
    std::vector<TcpSocket> queued;
    SocketResult r;
    // At most 16 attempts. Each connect that succeeds is moved into queued, so it stays open and
    // keeps its place in the queue.
    for (int attempt = 0; attempt < 16; ++attempt) {
        TcpSocket socket;
        // 200 ms is the limit whose expiry this test checks.
        r = socket.Connect({SocketAddress::Loopback, listener.Port()}, 200);
        if (!r.Ok()) {
            EXPECT_FALSE(socket.IsOpen());
            break;
        }
        queued.push_back(std::move(socket));
    }
    // r is the last attempt's result. If all 16 connects succeeded, it is Ok and this expectation
    // fails.
    EXPECT_EQ(r.status, SocketStatus::TimedOut);
    EXPECT_EQ(r.code, ETIMEDOUT);
    EXPECT_FALSE(r.ErrorText().isEmpty());
}

TEST(Socket, AWakerEndsAConnectThatGetsNoAnswer)
{
    TcpListener listener;
    ASSERT_TRUE(listener.Listen({SocketAddress::Loopback, 0}, 0).Ok());
    std::vector<TcpSocket> queued;
    bool full = false;
    // Same queue filling as above, stopping at the first connect that times out. A connect that
    // fails in another way is neither kept nor ends the loop.
    for (int attempt = 0; attempt < 16 && !full; ++attempt) {
        TcpSocket socket;
        const SocketResult r = socket.Connect({SocketAddress::Loopback, listener.Port()}, 200);
        full = r.status == SocketStatus::TimedOut;
        if (r.Ok())
            queued.push_back(std::move(socket));
    }
    ASSERT_TRUE(full) << "the accept queue never filled";
    SocketWaker waker;
    // The signal may come before the connect starts waiting; a pending signal is taken by the next
    // wait, as WakerWakesAWaitingThread shows.
    std::thread signaller([&] { waker.Signal(); });
    TcpSocket socket;
    // No limit of its own: only the waker can end it.
    const SocketResult r = socket.Connect({SocketAddress::Loopback, listener.Port()}, NoTimeLimit, &waker);
    signaller.join();
    EXPECT_EQ(r.status, SocketStatus::Woken);
    EXPECT_FALSE(socket.IsOpen()) << "a connect given up closes the socket";
}

TEST(Socket, LooksUpNames)
{
    struct Case {
        const char* host;
        SocketStatus status;
        quint32 ip;
    };
    const Case cases[] = {
        {"localhost", SocketStatus::Ok, SocketAddress::Loopback},
        {"10.1.2.3", SocketStatus::Ok, 0x0A010203},
        {"255.255.255.255", SocketStatus::Ok, 0xFFFFFFFF},
        {"no.such.host.invalid", SocketStatus::LookUpFailed, 0},
        {"", SocketStatus::LookUpFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // 12345 is a marker: the expectations show ip is overwritten, with 0 on failure too.
        quint32 ip = 12345;
        const SocketResult r = LookUpIPv4(QString::fromLatin1(c.host), ip);
        EXPECT_EQ(r.status, c.status) << r.ErrorText().toStdString();
        EXPECT_EQ(ip, c.ip);
        // ErrorText is empty exactly when the status is Ok.
        EXPECT_EQ(r.ErrorText().isEmpty(), c.status == SocketStatus::Ok);
        if (c.status != SocketStatus::Ok) {
            EXPECT_NE(r.code, 0);
        }
    }
}

TEST_F(Connected, ReadsTellTimeoutCloseAndResetApart)
{
    struct Case {
        const char* name;
        std::function<void(TcpSocket& peer)> peerDoes;
        SocketStatus status;
        int code;
    };
    // Three peer behaviours that a read must tell apart: silence within the receive timeout gives
    // TimedOut and ETIMEDOUT, an orderly close gives Ok with zero bytes, and a reset gives Failed
    // and ECONNRESET.
    const Case cases[] = {
        {"peer silent", [](TcpSocket&) {}, SocketStatus::TimedOut, ETIMEDOUT},
        {"peer closes", [](TcpSocket& peer) { peer.Close(); }, SocketStatus::Ok, 0},
        {"peer resets",
            [](TcpSocket& peer) {
                // Closing with a zero linger time sends a reset instead of a close.
                const linger abort {1, 0};
                ::setsockopt(int(internal::NativeHandle(peer)), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                peer.Close();
            },
            SocketStatus::Failed, ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new connection, because the previous one was closed or reset.
        SetUp();
        // Without a 100 ms receive timeout, the silent case would block forever.
        ASSERT_TRUE(client.SetReceiveTimeout(100).Ok());
        c.peerDoes(server);
        char byte = 0;
        const SocketResult r = client.Read(&byte, 1);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code, c.code);
        // No case delivers a byte, so the count is 0 even when the status is Ok.
        EXPECT_EQ(r.count, 0);
        EXPECT_EQ(r.ErrorText().isEmpty(), c.status == SocketStatus::Ok);
    }
}

TEST_F(Connected, NonBlockingReadsReportWouldBlock)
{
    ASSERT_TRUE(client.SetNonBlocking(true).Ok());
    char byte = 0;
    // Nothing has been sent yet, so a non-blocking read reports WouldBlock with a count of 0 and
    // not a failure.
    SocketResult r = client.Read(&byte, 1);
    EXPECT_EQ(r.status, SocketStatus::WouldBlock);
    EXPECT_EQ(r.count, 0);

    ASSERT_TRUE(server.WriteAll("x", 1).Ok());
    // The wait is needed because a non-blocking read could run before the byte arrives.
    ASSERT_EQ(client.WaitReadable(Patience).status, WaitStatus::Readable);
    r = client.Read(&byte, 1);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(byte, 'x');

    ASSERT_TRUE(client.SetNonBlocking(false).Ok());
    ASSERT_TRUE(client.SetReceiveTimeout(50).Ok());
    // Back in blocking mode, with nothing sent, a 50 ms timeout gives TimedOut, which proves the
    // read blocked.
    EXPECT_EQ(client.Read(&byte, 1).status, SocketStatus::TimedOut) << "blocking again";
}

TEST_F(Connected, WaitsForDataAndCountsWhatWaits)
{
    // A limit of 0 checks once without waiting.
    EXPECT_EQ(client.WaitReadable(0).status, WaitStatus::TimedOut);
    EXPECT_EQ(client.WaitReadable(20).status, WaitStatus::TimedOut);
    // BytesAvailable succeeds with a count of 0 when nothing is queued.
    SocketResult available = client.BytesAvailable();
    EXPECT_TRUE(available.Ok());
    EXPECT_EQ(available.count, 0);

    std::thread peer([&] { server.WriteAll("12345", 5); });
    EXPECT_EQ(client.WaitReadable(NoTimeLimit).status, WaitStatus::Readable);
    peer.join();
    // The five bytes travel as one segment on the loopback.
    available = client.BytesAvailable();
    EXPECT_TRUE(available.Ok());
    EXPECT_EQ(available.count, 5);
    EXPECT_EQ(readExactly(client, 5), QByteArray("12345"));

    server.Close();
    // After an orderly close the socket counts as readable, because a read would return at once
    // with zero bytes.
    EXPECT_EQ(client.WaitReadable(Patience).status, WaitStatus::Readable) << "an orderly close is readable";
}

TEST_F(Connected, WakerWakesAWaitingThread)
{
    SocketWaker waker;
    WaitResult onSocket;
    WaitResult onWakerAlone;
    std::thread waiting([&] {
        onSocket = client.WaitReadable(NoTimeLimit, &waker);
        onWakerAlone = waker.Wait(NoTimeLimit);
    });
    // Signals are counted as follows. The first two arrive before or during the socket wait and
    // merge into one, which ends that wait. The pause lets the thread reach its second wait before
    // the third signal ends it. Had the first two counted twice, a signal would be left over and
    // the Wait(0) below would report Woken.
    waker.Signal();
    waker.Signal(); // two signals before a wait count as one
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waker.Signal();
    waiting.join();
    EXPECT_EQ(onSocket.status, WaitStatus::Woken);
    EXPECT_EQ(onWakerAlone.status, WaitStatus::Woken);

    // A signal waits for the next wait and is taken by it.
    EXPECT_EQ(waker.Wait(0).status, WaitStatus::TimedOut);
    waker.Signal();
    EXPECT_EQ(waker.Wait(0).status, WaitStatus::Woken);
    EXPECT_EQ(waker.Wait(0).status, WaitStatus::TimedOut);

    // Both at once: the waker first, and the data is still there after.
    ASSERT_TRUE(server.WriteAll("x", 1).Ok());
    // The wait makes sure the byte has arrived before the signal is added, so both are pending at
    // once.
    ASSERT_EQ(client.WaitReadable(Patience).status, WaitStatus::Readable);
    waker.Signal();
    // With both pending, the waker is reported first and its signal is used up. The following wait
    // then sees the data that is still there.
    EXPECT_EQ(client.WaitReadable(0, &waker).status, WaitStatus::Woken);
    EXPECT_EQ(client.WaitReadable(0, &waker).status, WaitStatus::Readable);
}

TEST_F(Connected, ShutdownFromAnotherThreadUnblocksARead)
{
    // r starts as a failure with impossible counts, so a reader that never set it cannot pass.
    SocketResult r {SocketStatus::Failed, -1, -1};
    std::thread reader([&] {
        char byte = 0;
        r = client.Read(&byte, 1);
    });
    // The pause gives the reader time to block inside Read before the shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(client.Shutdown().Ok());
    reader.join();
    // The blocked read ends like an orderly close: Ok with zero bytes.
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.count, 0);
    // The server sees the close as well, so the shutdown also closes the client's sending side.
    EXPECT_EQ(readToEnd(server), QByteArray()) << "the peer reads an orderly close";
}

TEST(Socket, AcceptEndsAtItsLimitOrWhenWoken)
{
    TcpListener listener;
    // Any is used here; the test also checks at the end that such a listener takes loopback
    // connections.
    ASSERT_TRUE(listener.Listen({SocketAddress::Any, 0}).Ok());
    TcpSocket accepted;
    SocketResult r = listener.Accept(accepted, 30);
    EXPECT_EQ(r.status, SocketStatus::TimedOut);
    // An accept that times out leaves the target socket closed.
    EXPECT_FALSE(accepted.IsOpen());

    SocketWaker waker;
    std::thread stopper([&] { waker.Signal(); });
    r = listener.Accept(accepted, NoTimeLimit, &waker);
    stopper.join();
    EXPECT_EQ(r.status, SocketStatus::Woken);
    EXPECT_FALSE(accepted.IsOpen());

    // Listening on every interface takes connections on the loopback.
    TcpSocket client;
    ASSERT_TRUE(client.Connect({SocketAddress::Loopback, listener.Port()}, Patience).Ok());
    // The earlier accept took the waker's only signal, so with a client queued this accept
    // succeeds.
    r = listener.Accept(accepted, Patience, &waker);
    EXPECT_TRUE(r.Ok());
    EXPECT_TRUE(accepted.IsOpen());
}

// The event loop's accept: never waits, hands over a non-blocking socket,
// and tells an empty queue from a failure.
TEST(Socket, AcceptNowTakesWhatWaitsAndNeverWaits)
{
    TcpListener listener;
    ASSERT_TRUE(listener.Listen({SocketAddress::Loopback, 0}).Ok());
    TcpSocket accepted;
    // With an empty queue the result is WouldBlock, which OutOfResources does not count as running
    // short.
    SocketResult r = listener.AcceptNow(accepted);
    EXPECT_EQ(r.status, SocketStatus::WouldBlock);
    EXPECT_FALSE(r.OutOfResources());
    EXPECT_FALSE(accepted.IsOpen());

    TcpSocket client;
    ASSERT_TRUE(client.Connect({SocketAddress::Loopback, listener.Port()}, Patience).Ok());
    // A connect on the loopback is in the queue once it returns.
    r = listener.AcceptNow(accepted);
    ASSERT_TRUE(r.Ok()) << r.ErrorText().toStdString();
    // -1 would mean no handle.
    EXPECT_NE(accepted.Handle(), -1);
    char byte = 0;
    // The accepted socket comes out non-blocking: with no data yet, a read reports WouldBlock
    // instead of waiting.
    EXPECT_EQ(accepted.Read(&byte, 1).status, SocketStatus::WouldBlock);
    ASSERT_TRUE(client.WriteAll("x", 1).Ok());
    ASSERT_EQ(accepted.WaitReadable(Patience).status, WaitStatus::Readable);
    r = accepted.Read(&byte, 1);
    EXPECT_TRUE(r.Ok() && r.count == 1 && byte == 'x');
    // The one queued connection was taken, so the queue is empty again.
    EXPECT_EQ(listener.AcceptNow(accepted).status, SocketStatus::WouldBlock);

    // OutOfResources is true for these four codes and false for an ordinary connection error such
    // as ECONNRESET.
    for (const int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE((SocketResult {SocketStatus::Failed, code, 0}).OutOfResources());
    }
    EXPECT_FALSE((SocketResult {SocketStatus::Failed, ECONNRESET, 0}).OutOfResources());
}

TEST(Socket, ListeningOnATakenPortFails)
{
    TcpListener first;
    ASSERT_TRUE(first.Listen({SocketAddress::Loopback, 0}).Ok());
    TcpListener second;
    const SocketResult r = second.Listen({SocketAddress::Loopback, first.Port()});
    EXPECT_EQ(r.status, SocketStatus::Failed);
    EXPECT_EQ(r.code, EADDRINUSE);
    EXPECT_FALSE(second.IsOpen());
}

TEST_F(Connected, SendsFileRangesIntact)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("Velkaro.exe")));
    // A size that is not a multiple of any chunk size.
    const QByteArray content = randomBytes(3 * 1024 * 1024 + 123);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file's own position is set to 7, so the test can check that the senders use their
    // explicit offsets and leave that position alone.
    ASSERT_TRUE(file.seek(7));

    using Sender = SocketResult (*)(TcpSocket&, QFile&, qint64, qint64);
    const std::pair<const char*, Sender> senders[] = {
        {"SendFile", [](TcpSocket& s, QFile& f, qint64 offset, qint64 count) { return s.SendFile(f, offset, count); }},
        {"SendFileByCopy", &internal::SendFileByCopy},
    };
    struct Case {
        const char* name;
        qint64 offset, count;
        SocketStatus status;
        qint64 sent;
    };
    const qint64 size = content.size();
    // Worked ranges. "past the end" starts 10 bytes before the end and asks for 20, so 10 bytes go
    // out and the status is EndOfFile. "starting beyond the end" sends nothing and also reports
    // EndOfFile. A count of 0 is Ok with nothing sent.
    const Case cases[] = {
        {"whole file", 0, size, SocketStatus::Ok, size},
        {"middle", 1024 * 1024 + 1, 1024 * 1024 + 3, SocketStatus::Ok, 1024 * 1024 + 3},
        {"nothing", 100, 0, SocketStatus::Ok, 0},
        {"past the end", size - 10, 20, SocketStatus::EndOfFile, 10},
        {"starting beyond the end", size + 5, 1, SocketStatus::EndOfFile, 0},
    };
    for (const auto& [senderName, send] : senders) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << senderName << ", " << c.name);
            // Every sender and case pair needs a new connection, because each one ends with a
            // shutdown.
            SetUp();
            SocketResult r;
            std::thread sender([&] {
                r = send(client, file, c.offset, c.count);
                // The shutdown gives the server its end of stream, so readToEnd returns.
                client.Shutdown();
            });
            const QByteArray received = readToEnd(server);
            sender.join();
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.count, c.sent);
            // For an offset past the end, mid returns an empty array, which matches the zero bytes
            // sent.
            EXPECT_TRUE(received == content.mid(c.offset, c.sent))
                << "received " << received.size() << " bytes, expected " << c.sent;
            EXPECT_EQ(file.pos(), 7) << "the file's own position stays";
        }
    }
}

TEST_F(Connected, ReceivesStraightIntoAFileAtItsOffset)
{
    // The test is skipped on systems where SocketFileChannel reports no such path.
    if (!SocketFileChannel().Available())
        GTEST_SKIP() << "this system moves no received bytes straight into a file";
    const QByteArray content = randomBytes(3 * 1024 * 1024 + 123);
    const QByteArray head = "HEAD!";
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QIODevice::OpenMode mode;
        rlim_t fileLimit; // 0: none
    };
    const Case cases[] = {
        {"spliced", QIODevice::ReadWrite, 0},
        // A file in append mode takes no splice: the pipe's bytes are copied.
        {"copied from the pipe", QIODevice::ReadWrite | QIODevice::Append, 0},
        {"a full disk, spliced", QIODevice::ReadWrite, rlim_t(head.size() + 1000)},
        {"a full disk, copied", QIODevice::ReadWrite | QIODevice::Append, rlim_t(head.size() + 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SocketFileChannel channel;
        QFile file(dir.filePath(QString::fromLatin1(c.name)));
        // Unbuffered means the head reaches the file immediately instead of waiting in QFile's
        // buffer, where it could land after the bytes written by offset.
        ASSERT_TRUE(file.open(c.mode | QIODevice::Truncate | QIODevice::Unbuffered));
        ASSERT_EQ(file.write(head), head.size());

        // A blocking socket is refused before a byte moves.
        int fileError = -1;
        // ReadToFile refuses a blocking socket with EINVAL, before the sender starts and before
        // the size limit is set.
        EXPECT_EQ(server.ReadToFile(channel, file, head.size(), 100, fileError).code, EINVAL);

        std::thread sender([&] {
            client.WriteAll(content.constData(), content.size());
            client.Shutdown();
        });
        ASSERT_TRUE(server.SetNonBlocking(true).Ok());
        // The size limit is applied only after the head has been written, and it is lifted before
        // the file is read back.
        std::optional<velkaro::testing::FileSizeLimit> limit;
        if (c.fileLimit != 0)
            limit.emplace(c.fileLimit);
        qint64 taken = 0;
        int firstFileError = 0;
        for (;;) {
            ASSERT_EQ(server.WaitReadable(Patience).status, WaitStatus::Readable);
            // Each call writes at the file offset right after what has been taken so far, at most
            // 1 MiB at a time.
            const SocketResult r = server.ReadToFile(channel, file, head.size() + taken, 1 << 20, fileError);
            // A readable wait can still be followed by WouldBlock; the loop simply waits again.
            if (r.status == SocketStatus::WouldBlock)
                continue;
            ASSERT_TRUE(r.Ok()) << r.ErrorText().toStdString();
            if (r.count == 0)
                break;
            taken += r.count;
            // Keeps the first nonzero fileError; later calls do not overwrite it.
            if (firstFileError == 0)
                firstFileError = fileError;
        }
        limit.reset();
        sender.join();

        // Every byte is taken from the socket, also those the file refused,
        // so the stream stays in step; the file's own position stays.
        EXPECT_EQ(taken, content.size());
        EXPECT_EQ(file.pos(), head.size());
        file.close();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        if (c.fileLimit == 0) {
            EXPECT_EQ(firstFileError, 0);
            EXPECT_TRUE(written == head + content) << "the file has " << written.size() << " bytes";
        } else {
            EXPECT_EQ(firstFileError, EFBIG);
            // With the limit, the file holds exactly the allowed bytes: the head plus the first
            // 1000 bytes of content.
            EXPECT_EQ(written.size(), qsizetype(c.fileLimit));
            EXPECT_TRUE(written == (head + content).left(written.size()));
        }
    }
}

TEST_F(Connected, WritingToAPeerThatHasGoneIsAnErrorNotASignal)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("data")));
    const QByteArray content = randomBytes(256 * 1024);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(content), content.size());
    // The flush puts the bytes in the file, where the two file senders read them.
    ASSERT_TRUE(file.flush());

    using Writer = std::function<SocketResult(TcpSocket&)>;
    const std::pair<const char*, Writer> writers[] = {
        {"Write", [&](TcpSocket& s) { return s.Write(content.constData(), content.size()); }},
        {"WriteAll", [&](TcpSocket& s) { return s.WriteAll(content.constData(), content.size()); }},
        {"SendFile", [&](TcpSocket& s) { return s.SendFile(file, 0, content.size()); }},
        {"SendFileByCopy", [&](TcpSocket& s) { return internal::SendFileByCopy(s, file, 0, content.size()); }},
    };
    // Installed once for all the writers and reset to zero per case, so each case counts only its
    // own signals.
    SigpipeCounter counter;
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        SetUp();
        sigpipes = 0;
        // Only the server closes: the client keeps writing to a peer that has gone.
        server.Close();
        // The first write may still be taken; the peer's reset then fails the next.
        SocketResult r;
        // The loop stops at the first failed write, which is left in r, or after 50 attempts.
        // Waiting up to 100 ms after each successful write gives the peer's reset time to arrive.
        for (int attempt = 0; attempt < 50 && (r = write(client)).Ok(); ++attempt)
            client.WaitReadable(100);
        EXPECT_EQ(r.status, SocketStatus::Failed);
        // Which code appears depends on whether the reset has already been processed.
        EXPECT_TRUE(r.code == EPIPE || r.code == ECONNRESET) << r.code;
        EXPECT_FALSE(r.ErrorText().isEmpty());
        // The failed writes raised no SIGPIPE; the counter would have seen one.
        EXPECT_EQ(sigpipes.load(), 0);
    }
}

TEST(Socket, ClosedSocketsReportWithoutTouchingTheSystem)
{
    TcpSocket socket;
    char byte = 0;
    // On a closed socket, each of these calls fails with EBADF.
    for (const SocketResult& r : {socket.Read(&byte, 1), socket.Write(&byte, 1), socket.BytesAvailable(),
             socket.SetNoDelay(true), socket.Shutdown()}) {
        EXPECT_EQ(r.status, SocketStatus::Failed);
        EXPECT_EQ(r.code, EBADF);
    }
    EXPECT_EQ(socket.WaitReadable(0).status, WaitStatus::Failed);
    // A closed socket reports a default-constructed address.
    EXPECT_EQ(socket.PeerAddress(), SocketAddress {});
}

TEST(Socket, MovingHandsTheConnectionOver)
{
    TcpListener listener;
    ASSERT_TRUE(listener.Listen({SocketAddress::Loopback, 0}).Ok());
    TcpListener moved(std::move(listener));
    // The moved-from listener is closed, and the connection queue now belongs to moved.
    EXPECT_FALSE(listener.IsOpen());
    ASSERT_TRUE(moved.IsOpen());

    TcpSocket first;
    ASSERT_TRUE(first.Connect({SocketAddress::Loopback, moved.Port()}, Patience).Ok());
    TcpSocket second(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    TcpSocket accepted;
    // The connection made through first is taken from the moved listener and carried on by second.
    ASSERT_TRUE(moved.Accept(accepted, Patience).Ok());
    ASSERT_TRUE(second.WriteAll("ok", 2).Ok());
    EXPECT_EQ(readExactly(accepted, 2), QByteArray("ok"));

    // Assigning over an open socket closes the old connection.
    TcpSocket other;
    ASSERT_TRUE(other.Connect({SocketAddress::Loopback, moved.Port()}, Patience).Ok());
    // Move-assigning over second closes its old connection, which the server end then reads as an
    // orderly close.
    second = std::move(other);
    EXPECT_EQ(readToEnd(accepted), QByteArray());
}

TEST_F(Connected, WaitsForRoomToWriteOrTheWaker)
{
    SocketWaker waker;
    // WaitWritable reports room with the status named Readable.
    EXPECT_EQ(client.WaitWritable(0, &waker).status, WaitStatus::Readable) << "an idle socket has room";
    // Fill every buffer between the two ends: the peer reads nothing.
    ASSERT_TRUE(client.SetNonBlocking(true).Ok());
    const QByteArray piece(1 << 16, 'x');
    qint64 written = 0;
    SocketResult r;
    // Pieces of 64 KiB, at most 1024 of them, so at most 64 MiB before the loop gives up.
    for (int i = 0; i < 1024; ++i) {
        r = client.Write(piece.data(), piece.size());
        if (r.status == SocketStatus::WouldBlock)
            break;
        written += r.count;
    }
    ASSERT_EQ(r.status, SocketStatus::WouldBlock) << "64 MiB went out without filling the buffers";
    // With the buffers full, a zero-limit wait finds no room.
    EXPECT_EQ(client.WaitWritable(0, &waker).status, WaitStatus::TimedOut);
    std::thread signaller([&] { waker.Signal(); });
    EXPECT_EQ(client.WaitWritable(NoTimeLimit, &waker).status, WaitStatus::Woken);
    signaller.join();
    // Once the peer has read everything, there is room again.
    std::thread reader([&] {
        QByteArray sink(1 << 20, '\0');
        // The reader drains exactly the bytes written, in reads of at most 1 MiB, and stops early
        // on a close or a failure.
        for (qint64 read = 0; read < written;) {
            const SocketResult got = server.Read(sink.data(), std::min<qint64>(sink.size(), written - read));
            if (!got.Ok() || got.count == 0)
                return;
            read += got.count;
        }
    });
    // The wait ends once draining makes room, without any signal from the waker.
    EXPECT_EQ(client.WaitWritable(Patience, &waker).status, WaitStatus::Readable);
    reader.join();
}
