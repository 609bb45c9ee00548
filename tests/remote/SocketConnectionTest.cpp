// The connection component against a scripted application server on a
// socket: the exchange as the wire carries it, opening and its failures,
// errors during a wait and while nobody waits, requests of the server in
// the middle of a wait, and closing (also when the transport thread does not
// end in time, and when the program is asked to end).

#include "remote/SocketConnection.h"

#include "core/LateBound.h"
#include "platform/MessageDisplay.h"
#include "platform/Termination.h"
#include "remote/RemoteErrors.h"
#include "remote/RemoteTestSupport.h"
#include "remote/TransportThread.h"
#include "support/LinkPeer.h"
#include "support/TcpPeer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

const QString ServerName = QStringLiteral("VelkaroAS.VelkaroDM");
constexpr qint32 ObjectIndex = 3;
constexpr qint32 DownloadId = 7;
// A call description for a method named DownloadUpdate that takes one argument of type varUStrArg;
// DispatchInvoke sends it through AppServer, and the connection turns it into a name look-up
// followed by an invoke on the wire.
const QByteArray DownloadUpdate = MakeCallDesc(DispatchKind::Method, QByteArray(1, char(varUStrArg)), "DownloadUpdate");

// The blocks of the download exchange, as the wire carries them.
const QByteArray CreateRequest = Block(0xDA04, Text(ServerName));
// The scripted server's answer to the create request: a fixed prefix, then ObjectIndex as a
// little-endian 32-bit value. Every later request of the client names this index, so a changed
// value must match LookupRequest, InvokeRequest and FreeRequest.
const QByteArray CreateReply = Block(0xDB04, Hex("09000000") + Le32(ObjectIndex));
const QByteArray LookupRequest = Block(0xDA03, Int(ObjectIndex) + Text("DownloadUpdate"));
// The look-up reply carries DownloadId after a leading 0. The expected InvokeRequest names
// DownloadId, so the client uses the id it was given here rather than one of its own.
const QByteArray LookupReply = Block(0xDB03, Int(0) + Int(DownloadId));
// The invoke names the object, then the dispatch id from the look-up, then the argument data,
// which ends in the text the tests pass to DownloadUpdate.
const QByteArray InvokeRequest = Block(
    0xDA02, Int(ObjectIndex) + Int(DownloadId) + Int(1) + Hex("0B000000 FFFF") + Int(1) + Int(0) + Text("Velkaro"));
// The free request carries only the object index. Tests expect it as the last block whenever the
// link is still open when the connection closes or is destroyed.
const QByteArray FreeRequest = Block(0xDA05, Int(ObjectIndex));

// Lets table-driven tests compare what a call raised by value, with no try/catch in each test.
struct Outcome {
    std::string errorClass; // "" when nothing was raised
    std::string message;
};

// Exception gives its own class name and message, and any other std::exception is reported under
// the fixed class "std::exception". Exceptions of other types are not caught and end the test. A
// normal return gives an empty Outcome, so an expected class of "" means the call succeeded.
template <class Fn> Outcome outcomeOf(Fn&& fn)
{
    try {
        fn();
    } catch (const Exception& e) {
        return {e.ClassName(), S(e.Message())};
    } catch (const std::exception& e) {
        return {"std::exception", e.what()};
    }
    return {};
}

// Runs the GUI thread's event loop until Done holds; false when the patience
// (which only keeps a broken test from hanging) ran out first.
template <class Pred> bool spinUntil(Pred done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 10000)
            return false;
        // Events are processed here because connection status changes and message boxes raised by
        // the transport thread are delivered on this thread. Without this, Connected() and
        // messages.shown would not change while the test waits. The 1 ms sleep keeps the loop from
        // spinning hot.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Keeps the event loop running for ms milliseconds so late deliveries, such as a second message
// box, have time to show up. The result of spinUntil is dropped, so a value above the 10000 ms
// patience simply ends at the patience.
void spinFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    spinUntil([&] { return timer.elapsed() >= ms; });
}

// The server's side of opening: the create request, answered with a
// reference to the object at ObjectIndex.
void answerCreate(platform::TcpSocket& client)
{
    // The content of the create request is not checked here; tests that care about it read it
    // themselves.
    ReadLinkBlock(client);
    TcpPeer::WriteAll(client, CreateReply);
}

// A latch another thread opens.
struct Gate {
    // One mutex guards both flags; changed wakes both the thread held in Pass and anyone polling
    // Entered through the lock.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;

    // Marks the caller as having arrived, then blocks until Open is called. The predicate in the
    // wait returns at once when Open came first, and it also covers spurious wakeups. open is
    // never reset, so after one Open every later Pass goes straight through.
    void Pass()
    {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void Open()
    {
        const std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Polled by test threads to learn that the transport thread is now held, before they trigger
    // what the test is about.
    bool Entered()
    {
        const std::lock_guard lock(mutex);
        return entered;
    }
};

// The socket transport with a gate in front of its connect or of its reads
// of unasked blocks, and a flag set when the thread has freed it.
class ObservedTransport : public ITransport {
public:
    // Nothing forwards every call. Connect holds SetConnected(true) before the real connect.
    // Receive holds only reads made with waitForInput false, that is, reads of blocks nobody asked
    // for.
    enum class GateAt { Nothing, Connect, Receive };
    ObservedTransport(std::unique_ptr<ITransport> inner, std::shared_ptr<Gate> gate, GateAt at,
        std::shared_ptr<std::atomic<bool>> freed)
        : inner_(std::move(inner))
        , gate_(std::move(gate))
        , at_(at)
        , freed_(std::move(freed))
    {
    }
    // freed is shared with the test, so the test can see that the transport thread has let go even
    // after the connection itself is gone.
    ~ObservedTransport() override { *freed_ = true; }

    void GetWaitEvent() override { inner_->GetWaitEvent(); }
    bool GetConnected() const override { return inner_->GetConnected(); }
    // Only opening is gated. SetConnected(false) always passes straight through, so closing can
    // never be held by the gate.
    void SetConnected(bool value) override
    {
        if (value && at_ == GateAt::Connect)
            gate_->Pass();
        inner_->SetConnected(value);
    }
    DataBlockRef Receive(bool waitForInput, qint32 context) override
    {
        if (!waitForInput && at_ == GateAt::Receive)
            gate_->Pass();
        return inner_->Receive(waitForInput, context);
    }
    qint32 Send(const DataBlockRef& block) override { return inner_->Send(block); }
    TInputWait WaitForInput(platform::SocketWaker& waker) override { return inner_->WaitForInput(waker); }
    void Cancel() override { inner_->Cancel(); }
    void AbortRead() override { inner_->AbortRead(); }
    bool ReadingBlock() const override { return inner_->ReadingBlock(); }
    void SetMaxPayload(qint64 size) override { inner_->SetMaxPayload(size); }
    TBlockProgress ReadProgress() const override { return inner_->ReadProgress(); }

private:
    std::unique_ptr<ITransport> inner_;
    std::shared_ptr<Gate> gate_;
    GateAt at_;
    std::shared_ptr<std::atomic<bool>> freed_;
};

// Each transport it creates is the base class's socket transport wrapped in an ObservedTransport.
// gateAt is read when a transport is created, so tests set it before Open.
class ObservedConnection : public TSocketConnection {
public:
    using TSocketConnection::TSocketConnection;
    // The gate is held through a shared_ptr by the connection, the transport and the test. The
    // test can therefore Open it after socket.reset() to free a transport thread the connection
    // gave up on.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    ObservedTransport::GateAt gateAt = ObservedTransport::GateAt::Nothing;
    std::shared_ptr<std::atomic<bool>> freed = std::make_shared<std::atomic<bool>>(false);

protected:
    // freed is cleared on each new transport, so it reports on the latest one only.
    std::unique_ptr<ITransport> CreateTransport() override
    {
        *freed = false;
        return std::make_unique<ObservedTransport>(TSocketConnection::CreateTransport(), gate, gateAt, freed);
    }
};

// A local object the server calls back: Ping(text) answers "pong:" + text.
class Pinger : public IDispatch {
public:
    // Only the exact list {"Ping"} is known, and it maps to dispatch id 5. The scripted servers
    // invoke id 5, so these two numbers must agree. Any other list gives UnknownName.
    HRESULT GetIDsOfNames(const QStringList& names, quint32, std::vector<qint32>& dispIds) override
    {
        if (names != QStringList {QStringLiteral("Ping")})
            return ResultCode::UnknownName;
        dispIds.assign(1, 5);
        return ResultCode::Ok;
    }
    // The dispatch id is ignored; every call is treated as Ping. The method records whether it ran
    // on the application's main thread, then records the first argument. It runs the whilePinged
    // hook before building the result, so the hook happens in the middle of serving the request.
    HRESULT Invoke(qint32, quint32, quint16, DispParams& params, Variant* result, ExcepInfo*) override
    {
        onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        pinged.append(params.args.at(0).ToString());
        if (whilePinged)
            whilePinged();
        *result = Variant(QStringLiteral("pong:") + params.args.at(0).ToString());
        return ResultCode::Ok;
    }
    QStringList pinged;
    bool onGuiThread = false;
    std::function<void()> whilePinged;
};

// Every test gets a fresh RecordingMessageDisplay. Boxes the connection shows are therefore
// recorded rather than displayed, and they can be compared as text.
class SocketConnection : public ::testing::Test {
protected:
    // The name Socket1 appears in the "must contain a valid ServerName" error that the opening
    // test expects. The connection is only configured here; nothing is opened.
    template <class T = TSocketConnection> std::unique_ptr<T> socketTo(int port, bool callbacks = true)
    {
        auto socket = std::make_unique<T>();
        socket->SetName(QStringLiteral("Socket1"));
        socket->SetServerName(ServerName);
        socket->SetHost(QStringLiteral("127.0.0.1"));
        socket->SetPort(port);
        socket->SetSupportCallbacks(callbacks);
        return socket;
    }

    QStringList boxes() const
    {
        QStringList texts;
        for (const auto& entry : messages.shown)
            texts.append(entry.text);
        return texts;
    }

    // Delivers what a test left queued for the GUI thread (a request to end
    // the program, above all) before the next test's connections exist.
    void TearDown() override { QCoreApplication::processEvents(); }

    platform::RecordingMessageDisplay messages;
    // Declared after messages, so it is built after the display it installs and torn down before
    // it. Swapping the two members would leave a dangling display during teardown.
    platform::ScopedMessageDisplay installed {messages};
};

TEST_F(SocketConnection, TheDownloadExchangeCrossesTheWireBlockForBlock)
{
    // The bytes on the wire must be identical with and without callback support.
    for (const bool callbacks : {true, false}) {
        SCOPED_TRACE(callbacks ? "with callbacks" : "without callbacks");
        // The length is passed explicitly so the embedded NUL and the bytes after it belong to the
        // payload. This checks that the reply comes back byte for byte.
        const QByteArray program("MZ\0\1program", 11);
        QList<QByteArray> seen;
        bool clientClosed = false;
        {
            // The script answers each of the client's three requests in order: create, look-up,
            // invoke. It then collects whatever else the client sends until it closes.
            TcpPeer peer([&](platform::TcpSocket& client) {
                seen.append(ReadLinkBlock(client));
                TcpPeer::WriteAll(client, CreateReply);
                seen.append(ReadLinkBlock(client));
                TcpPeer::WriteAll(client, LookupReply);
                seen.append(ReadLinkBlock(client));
                TcpPeer::WriteAll(client, Block(0xDB02, Int(0) + ByteArray(program)));
                // The free request is never answered.
                clientClosed = AwaitClientClose(client, &seen);
            });
            auto socket = socketTo(peer.Port(), callbacks);
            socket->BeginLoading();
            // Inside BeginLoading/Loaded, SetConnected(true) is only recorded; Loaded is what
            // actually opens the link.
            socket->SetConnected(true);
            EXPECT_FALSE(socket->Connected()) << "while loading, Connected is only remembered";
            socket->Loaded();
            ASSERT_TRUE(socket->Connected());

            const Variant answer
                = DispatchInvoke(socket->AppServer(), DownloadUpdate, {CallArg(QStringLiteral("Velkaro"))});
            ASSERT_TRUE(answer.IsArray());
            EXPECT_EQ(answer.Array()->RawData(), program);

            // Closing sends the free request, which is seen[3], and empties AppServer.
            socket->SetConnected(false);
            EXPECT_FALSE(socket->Connected());
            EXPECT_TRUE(socket->AppServer().IsNull());
        }
        ASSERT_EQ(seen.size(), 4);
        EXPECT_EQ(ToHex(seen[0]), ToHex(CreateRequest));
        EXPECT_EQ(seen[0].size(), 54);
        EXPECT_EQ(ToHex(seen[1]), ToHex(LookupRequest));
        EXPECT_EQ(seen[1].size(), 52);
        EXPECT_EQ(ToHex(seen[2]), ToHex(InvokeRequest));
        EXPECT_EQ(seen[2].size(), 76);
        EXPECT_EQ(ToHex(seen[3]), ToHex(FreeRequest));
        EXPECT_TRUE(clientClosed);
        // Lets late message boxes arrive before the check that none was shown.
        spinFor(20);
        EXPECT_TRUE(messages.shown.isEmpty()) << S(boxes().join(u'|'));
    }
}

TEST_F(SocketConnection, OpeningFailsWithTheErrorOfTheStepThatFailedAndLeavesTheLinkClosed)
{
    // A play returns whether the server stays until the client closes.
    using Play = std::function<bool(platform::TcpSocket&)>;
    // Each case sets up one way for opening to fail and names the error class and message expected
    // from SetConnected(true).
    const struct {
        const char* name;
        std::function<void(TSocketConnection&)> arrange;
        Play play; // null: no server listens
        const char* errorClass;
        const char* message;
    } cases[] = {
        {"no server name", [](TSocketConnection& s) { s.SetServerName({}); }, nullptr, "Exception",
            "Cannot connect, Socket1 must contain a valid ServerName or ServerGUID"},
        {"no address", [](TSocketConnection& s) { s.SetHost({}); }, nullptr, "ESocketConnectionError",
            "No address specified"},
        {"nobody listens", [](TSocketConnection&) {}, nullptr, "ESocketError",
            "Windows socket error: Connection refused (111), on API 'connect'"},
        {"the server refuses the object", [](TSocketConnection&) {},
            [](platform::TcpSocket& c) {
                ReadLinkBlock(c);
                TcpPeer::WriteAll(c, ErrorBlock(QStringLiteral("Object not available: {0000}")));
                return true;
            },
            "Exception", "Object not available: {0000}"},
        {"the server answers with no object", [](TSocketConnection&) {},
            [](platform::TcpSocket& c) {
                ReadLinkBlock(c);
                TcpPeer::WriteAll(c, Block(0xDB04, Hex("01000000")));
                return true;
            },
            "Exception", "The application server answered the creation of VelkaroAS.VelkaroDM with no object"},
        {"the server hangs up", [](TSocketConnection&) {},
            [](platform::TcpSocket& c) {
                ReadLinkBlock(c);
                return false;
            },
            "ESocketConnectionError", "Error reading from socket"},
    };
    for (const bool callbacks : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (callbacks ? ", with callbacks" : ", without callbacks"));
            // Starts true so that cases with no server, or a server that hangs up, pass the
            // closed-link check without a close being awaited.
            bool clientClosed = true;
            std::unique_ptr<TcpPeer> peer;
            if (c.play) {
                peer = std::make_unique<TcpPeer>([&](platform::TcpSocket& client) {
                    if (c.play(client))
                        clientClosed = AwaitClientClose(client);
                });
            }
            // Cases with no play connect to ClosedPort(), where nobody listens. The first two
            // cases fail before any connect is tried.
            auto socket = socketTo(peer ? peer->Port() : ClosedPort(), callbacks);
            // Applied after socketTo so it overrides the defaults it set.
            c.arrange(*socket);
            const Outcome o = outcomeOf([&] { socket->SetConnected(true); });
            EXPECT_EQ(o.errorClass, c.errorClass);
            EXPECT_EQ(o.message, c.message);
            EXPECT_FALSE(socket->Connected());
            EXPECT_TRUE(socket->AppServer().IsNull());
            // clientClosed is written by the peer's script, so it is read only after the peer is
            // reset.
            peer.reset();
            EXPECT_TRUE(clientClosed) << "the link is closed after the failure";
            spinFor(10);
            // The connection is destroyed before the box check, so a box raised while destroying
            // after a failed open would be caught as well.
            socket.reset();
            EXPECT_TRUE(messages.shown.isEmpty()) << S(boxes().join(u'|'));
            // Cleared so a box from one case cannot fail the next one.
            messages.shown.clear();
        }
    }
}

TEST_F(SocketConnection, TheObjectIsAskedForByItsClassIdentifierWhenTheNameIsRegisteredHere)
{
    TClassRegistry registry;
    // Registers ServerName under a class id. The first case shows that this id's text, rather than
    // the name, is what goes into the create request.
    registry.Register({ServerName, {}, {}, true, [] { return DispatchRef(std::make_shared<Pinger>()); }});
    const QString classID = TClassRegistry::ClassIDText(registry.FindByProgID(ServerName)->ClassID);
    const struct {
        const char* name;
        bool whileLoading;
        QString sent;
    } cases[] = {
        {"name set after loading", false, classID},
        {"name set while loading: only the name is kept", true, ServerName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray create;
        {
            TcpPeer peer([&](platform::TcpSocket& client) {
                create = ReadLinkBlock(client);
                TcpPeer::WriteAll(client, CreateReply);
                AwaitClientClose(client);
            });
            auto socket = socketTo(peer.Port());
            socket->SetClassRegistry(&registry);
            if (c.whileLoading)
                socket->BeginLoading();
            socket->SetServerName(ServerName);
            socket->Loaded();
            socket->Open();
        }
        EXPECT_EQ(ToHex(create), ToHex(Block(0xDA04, Text(c.sent))));
    }
}

TEST_F(SocketConnection, ErrorsWhileAReplyIsAwaitedReachTheCallerAndBrokenStreamsCloseTheLink)
{
    // answer is what the server sends instead of the look-up reply. hangUp ends the script without
    // waiting for the client's close. openAfter tells whether the link must survive the error.
    const struct {
        const char* name;
        QByteArray answer; // to the name look-up
        bool hangUp;
        const char* errorClass;
        const char* message;
        bool openAfter;
    } cases[] = {
        {"an error block", ErrorBlock(QStringLiteral("Object busy")), false, "Exception", "Object busy", true},
        {"a reply of any action ends the wait", Block(0xDB09, Int(qint32(0x80020006))), false, "EOleError",
            "Method 'DownloadUpdate' not supported by automation object", true},
        {"the server hangs up after the header", Hex("03DB0000 10000000"), true, "ESocketConnectionError",
            "Error reading from socket", false},
        {"the server hangs up inside the payload", Hex("03DB0000 10000000 03000000"), true, "ESocketConnectionError",
            "Error reading from socket", false},
        {"2 GiB announced and nothing sent", Hex("03DB0000 FFFFFF7F"), true, "ESocketConnectionError",
            "Error reading from socket", false},
        {"a negative size", Hex("03DB0000 FFFFFFFF"), false, "ESocketConnectionError", "Invalid data packet", false},
        {"a bad signature", Hex("03DC0000 08000000 03000000 00000000"), false, "Exception", "Invalid data packet",
            false},
    };
    // Only the first two cases keep the link open. In the others the stream can no longer be
    // trusted, and the link is closed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QByteArray> after;
        {
            TcpPeer peer([&](platform::TcpSocket& client) {
                answerCreate(client);
                ReadLinkBlock(client);
                TcpPeer::WriteAll(client, c.answer);
                if (!c.hangUp)
                    AwaitClientClose(client, &after);
            });
            auto socket = socketTo(peer.Port());
            socket->Open();
            const Outcome o = outcomeOf(
                [&] { DispatchInvoke(socket->AppServer(), DownloadUpdate, {CallArg(QStringLiteral("Velkaro"))}); });
            EXPECT_EQ(o.errorClass, c.errorClass);
            EXPECT_EQ(o.message, c.message);

            // The close caused by a broken stream can reach Connected() through the event loop, so
            // the test waits for it. spinFor(20) then checks that the state holds and that no box
            // follows.
            EXPECT_TRUE(spinUntil([&] { return socket->Connected() == c.openAfter; }));
            spinFor(20);
            EXPECT_EQ(socket->Connected(), c.openAfter);
            EXPECT_TRUE(messages.shown.isEmpty()) << "the caller had the error: " << S(boxes().join(u'|'));
            // Once the link is closed, AppServer no longer reaches the server, and a call through
            // it fails with "Invalid variant operation" instead of writing to the socket.
            if (!c.openAfter) {
                const Outcome late = outcomeOf(
                    [&] { DispatchInvoke(socket->AppServer(), DownloadUpdate, {CallArg(QStringLiteral("Velkaro"))}); });
                EXPECT_EQ(late.message, "Invalid variant operation");
            }
        }
        // An open link still releases its object; a closed one has nobody to tell.
        EXPECT_EQ(after, c.openAfter && !c.hangUp ? QList<QByteArray> {FreeRequest} : QList<QByteArray> {});
        messages.shown.clear();
    }
}

TEST_F(SocketConnection, RequestsOfTheServerInTheMiddleOfAWaitAreServedOnTheGuiThreadOrRefused)
{
    const QByteArray subscribe = MakeCallDesc(DispatchKind::Method, QByteArray(1, char(varDispatch)), "Subscribe");
    const QByteArray refused
        = ErrorBlock(QStringLiteral("This connection serves no requests (SupportCallbacks is false)"));
    // With callbacks, the client answers the server's look-up of Ping with id 5 and its invoke
    // with "pong:hello". Without callbacks, both requests get the same refusal error block, and
    // the Pinger is never called.
    const struct {
        bool callbacks;
        QList<QByteArray> replies;
        QStringList pinged;
    } cases[] = {
        {true, {Block(0xDB03, Int(0) + Int(5)), Block(0xDB02, Int(0) + Text("pong:hello"))}, {"hello"}},
        {false, {refused, refused}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callbacks ? "with callbacks" : "without callbacks");
        QByteArray invoke;
        QList<QByteArray> replies;
        QList<QByteArray> after;
        const auto pinger = std::make_shared<Pinger>();
        {
            // Between the Subscribe invoke and its reply, the server makes two requests of its own
            // against slot 0. The client must answer them while its own call is still waiting, and
            // only then does the reply 42 end that wait.
            TcpPeer peer([&](platform::TcpSocket& client) {
                answerCreate(client);
                ReadLinkBlock(client);
                TcpPeer::WriteAll(client, Block(0xDB03, Int(0) + Int(11)));
                invoke = ReadLinkBlock(client);
                // The client handed over its object at slot 0: call it back.
                TcpPeer::WriteAll(client, Block(0xDA03, Int(0) + Text("Ping")));
                replies.append(ReadLinkBlock(client));
                TcpPeer::WriteAll(client,
                    Block(0xDA02, Int(0) + Int(5) + Int(1) + Hex("0B000000 FFFF") + Int(1) + Int(0) + Text("hello")));
                replies.append(ReadLinkBlock(client));
                TcpPeer::WriteAll(client, Block(0xDB02, Int(0) + Int(42)));
                AwaitClientClose(client, &after);
            });
            auto socket = socketTo(peer.Port(), c.callbacks);
            socket->Open();
            const DispatchRef object = pinger;
            const Variant result = DispatchInvoke(socket->AppServer(), subscribe, {CallArg(object)});
            EXPECT_EQ(result.ToInt(), 42);
        }
        // The Subscribe invoke uses dispatch id 11 from the look-up reply, and it ends in the
        // handed-over object instead of a text argument.
        EXPECT_EQ(ToHex(invoke),
            ToHex(Block(0xDA02,
                Int(ObjectIndex) + Int(11) + Int(1) + Hex("0B000000 FFFF") + Int(1) + Int(0)
                    + Hex("09000000 00000000"))));
        ASSERT_EQ(replies.size(), c.replies.size());
        for (qsizetype i = 0; i < replies.size(); ++i)
            EXPECT_EQ(ToHex(replies[i]), ToHex(c.replies[i])) << "reply " << i;
        EXPECT_EQ(pinger->pinged, c.pinged);
        // Without callbacks Invoke never runs, so onGuiThread stays false. With callbacks, the
        // call must have run on the main thread.
        EXPECT_EQ(pinger->onGuiThread, c.callbacks);
        EXPECT_EQ(after, QList<QByteArray> {FreeRequest});
    }
}

TEST_F(SocketConnection, WhatArrivesWhileNobodyWaitsIsServedOrShownOnce)
{
    // Here no call is waiting, so an error cannot go to a caller. It must appear as exactly one
    // box, or as none when the connection can answer on its own, as with the request case.
    const struct {
        const char* name;
        QByteArray bytes;
        bool hangUp;
        QStringList boxes;
        bool openAfter;
        QByteArray reply; // the client's answer, when one is due
    } cases[] = {
        {"the server drops the link", {}, true, {"Error reading from socket"}, false, {}},
        {"an error block", ErrorBlock(QStringLiteral("Server going down")), false, {"Server going down"}, true, {}},
        {"a request", Block(0xDA10, {}), false, {}, true, Block(0xDB10, Hex("01000000"))},
        {"a stray reply", Block(0xDB02, Int(0)), false, {"A reply arrived that no request waits for (action 2)"}, true,
            {}},
        {"a bad signature", Hex("02DC0000 00000000"), false, {"Invalid data packet"}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray reply;
        QList<QByteArray> after;
        {
            TcpPeer peer([&](platform::TcpSocket& client) {
                answerCreate(client);
                TcpPeer::WriteAll(client, c.bytes);
                if (!c.reply.isEmpty())
                    reply = ReadLinkBlock(client);
                if (!c.hangUp)
                    AwaitClientClose(client, &after);
            });
            auto socket = socketTo(peer.Port());
            socket->Open();
            // The test first waits for the expected number of boxes, then for the expected link
            // state. spinFor(50) then gives a duplicate box time to appear before the exact list
            // is compared.
            EXPECT_TRUE(spinUntil([&] { return messages.shown.size() == c.boxes.size(); }));
            EXPECT_TRUE(spinUntil([&] { return socket->Connected() == c.openAfter; }));
            spinFor(50);
            EXPECT_EQ(boxes(), c.boxes);
            for (const auto& entry : messages.shown)
                EXPECT_EQ(entry.icon, platform::MessageIcon::Stop);
            EXPECT_EQ(socket->Connected(), c.openAfter);
            // AppServer is empty exactly when the link is closed.
            EXPECT_EQ(socket->AppServer().IsNull(), !c.openAfter);
            if (!c.openAfter) {
                const Outcome late = outcomeOf(
                    [&] { DispatchInvoke(socket->AppServer(), DownloadUpdate, {CallArg(QStringLiteral("Velkaro"))}); });
                EXPECT_EQ(late.message, "Invalid variant operation");
            }
        }
        // Compared even when no reply is due: both sides are then empty.
        EXPECT_EQ(ToHex(reply), ToHex(c.reply));
        // A link closed by the error has no object left to free; an open one frees it when the
        // socket is destroyed.
        EXPECT_EQ(after, c.openAfter ? QList<QByteArray> {FreeRequest} : QList<QByteArray> {});
        messages.shown.clear();
    }
}

TEST_F(SocketConnection, ARequestPostedBeforeTheConnectFinishedIsWrittenOnceItHas)
{
    QList<QByteArray> seen;
    {
        TcpPeer peer([&](platform::TcpSocket& client) {
            seen.append(ReadLinkBlock(client));
            TcpPeer::WriteAll(client, CreateReply);
            AwaitClientClose(client, &seen);
        });
        auto socket = socketTo<ObservedConnection>(peer.Port());
        socket->gateAt = ObservedTransport::GateAt::Connect;
        // The create request is posted while the thread is held before its
        // connect; the gate opens a little later.
        std::thread opener([gate = socket->gate] {
            while (!gate->Entered())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            gate->Open();
        });
        // Open returns only after the create reply, which the server can send only after the gate
        // opened and the held request was written.
        socket->Open();
        opener.join();
        EXPECT_TRUE(socket->Connected());
    }
    // The create request that was posted early went out exactly once, and only after the connect.
    EXPECT_EQ(seen, QList<QByteArray>({CreateRequest, FreeRequest}));
}

// Closing waits for the transport thread only so long (the bound, made tiny
// here), then leaves it to end on its own: the connection is gone by then,
// and the thread touches nothing of it.
TEST_F(SocketConnection, ClosingGivesUpOnAThreadStuckInAConnectOrARead)
{
    platform::TerminationRequests* requests = platform::TerminationRequests::Instance();
    ASSERT_NE(requests, nullptr);
    for (const auto at : {ObservedTransport::GateAt::Connect, ObservedTransport::GateAt::Receive}) {
        const bool inConnect = at == ObservedTransport::GateAt::Connect;
        SCOPED_TRACE(inConnect ? "stuck in the connect" : "stuck in a read");
        QList<QByteArray> after;
        bool clientClosed = false;
        // In the read case, the server opens normally and then sends an unasked request, so the
        // transport thread is caught in the gated read for it. In the connect case, the script
        // sends nothing and only waits.
        auto peer = std::make_unique<TcpPeer>([&](platform::TcpSocket& client) {
            if (!inConnect) {
                answerCreate(client);
                TcpPeer::WriteAll(client, Block(0xDA10, {}));
            }
            clientClosed = AwaitClientClose(client, &after);
        });
        auto socket = socketTo<ObservedConnection>(peer->Port());
        // 50 ms bounds how long Close waits for the transport thread.
        socket->SetCloseWait(std::chrono::milliseconds(50));
        socket->gateAt = at;
        const std::shared_ptr<Gate> gate = socket->gate;
        // Copies are taken because the gate and the flag must be reached after socket.reset().
        const std::shared_ptr<std::atomic<bool>> freed = socket->freed;

        if (inConnect) {
            // Nobody answers while the thread cannot connect: the caller gives
            // up when the program is asked to end, and opening closes again.
            std::thread ender([&] {
                while (!gate->Entered())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                requests->Report(platform::TerminationReason::SessionEnd);
            });
            const Outcome o = outcomeOf([&] { socket->Open(); });
            ender.join();
            EXPECT_EQ(o.message, "Expected return value not received");
        } else {
            socket->Open();
            EXPECT_TRUE(spinUntil([&] { return gate->Entered(); }));
            socket->Close();
        }
        EXPECT_FALSE(socket->Connected());
        // Close has already returned while the transport thread is still at the gate: the
        // connection gave up waiting for it.
        EXPECT_FALSE(*freed) << "the thread is still held at the gate";
        socket.reset();

        // Opening the gate only now, after the connection is destroyed, checks that the abandoned
        // thread finishes without the connection.
        gate->Open();
        EXPECT_TRUE(spinUntil([&] { return freed->load(); })) << "the thread ends on its own";
        QCoreApplication::processEvents();
        EXPECT_TRUE(messages.shown.isEmpty()) << S(boxes().join(u'|'));
        // A cancelled thread never connects late: the first client the peer
        // sees is a probe of the test's own. A cancelled read writes nothing
        // more and closes the socket.
        if (inConnect) {
            platform::TcpSocket probe;
            // If the cancelled thread had connected after all, the peer's one script would have
            // served it instead. Seeing "probe" in after shows the late connect never happened.
            ASSERT_TRUE(probe.Connect({platform::SocketAddress::Loopback, quint16(peer->Port())}, 10000).Ok());
            TcpPeer::WriteAll(probe, "probe");
            probe.Close();
        }
        peer.reset();
        EXPECT_TRUE(clientClosed);
        EXPECT_EQ(after, inConnect ? QList<QByteArray> {"probe"} : QList<QByteArray> {});
    }
}

TEST_F(SocketConnection, QuittingEndsAWaitWithNoReturnValue)
{
    platform::TerminationRequests* requests = platform::TerminationRequests::Instance();
    ASSERT_NE(requests, nullptr);
    // Named for what it is used for, but the call description is for a method named Subscribe that
    // takes one dispatch argument.
    const QByteArray pingCall = MakeCallDesc(DispatchKind::Method, QByteArray(1, char(varDispatch)), "Subscribe");

    // A request to end the program comes from another thread while the
    // transport thread reads a reply that never comes. The link then closes
    // when the request reaches the GUI thread; the read, which nobody waits
    // for any more, is cancelled at once instead of holding closing up.
    {
        SCOPED_TRACE("a request to end the program during the read");
        std::atomic<bool> asked = false;
        QList<QByteArray> after;
        {
            // The script reads the look-up for DownloadUpdate and never answers it. asked then
            // tells the ender that the client is waiting for a reply that will not come.
            TcpPeer peer([&](platform::TcpSocket& client) {
                answerCreate(client);
                ReadLinkBlock(client);
                asked = true;
                AwaitClientClose(client, &after);
            });
            auto socket = socketTo<ObservedConnection>(peer.Port());
            socket->Open();
            std::thread ender([&] {
                while (!asked)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                requests->Report(platform::TerminationReason::SessionEnd);
            });
            const Outcome o = outcomeOf(
                [&] { DispatchInvoke(socket->AppServer(), DownloadUpdate, {CallArg(QStringLiteral("Velkaro"))}); });
            ender.join();
            EXPECT_EQ(o.errorClass, "Exception");
            EXPECT_EQ(o.message, "Expected return value not received");
            EXPECT_TRUE(spinUntil([&] { return !socket->Connected(); }));
            // freed being set here shows the transport thread really ended, rather than being left
            // behind as in the stuck-thread test.
            EXPECT_TRUE(*socket->freed) << "closing ended the thread rather than giving it up";
        }
        // Nothing followed the unanswered look-up, not even a free request, because the link
        // closed on the request to end the program.
        EXPECT_TRUE(after.isEmpty());
        EXPECT_TRUE(messages.shown.isEmpty()) << S(boxes().join(u'|'));
    }

    // The application quits (its Quit event passes) while a request of the
    // server is being served in the middle of the wait. The link stays open.
    {
        SCOPED_TRACE("the application quits while a request of the server is served");
        QList<QByteArray> after;
        const auto pinger = std::make_shared<Pinger>();
        QObject bystander;
        // Sends a Quit event synchronously, on the main thread, while Invoke is serving the
        // server's call. The wait is cut short, but the link is not closed.
        pinger->whilePinged = [&] {
            QEvent quit(QEvent::Quit);
            QCoreApplication::sendEvent(&bystander, &quit);
        };
        {
            TcpPeer peer([&](platform::TcpSocket& client) {
                answerCreate(client);
                ReadLinkBlock(client);
                TcpPeer::WriteAll(client, Block(0xDB03, Int(0) + Int(11)));
                ReadLinkBlock(client);
                // The server sends its own invoke of id 5 and never answers Subscribe, so only the
                // Quit event can end the client's wait.
                TcpPeer::WriteAll(client,
                    Block(0xDA02, Int(0) + Int(5) + Int(1) + Hex("0B000000 FFFF") + Int(1) + Int(0) + Text("hi")));
                AwaitClientClose(client, &after);
            });
            auto socket = socketTo(peer.Port());
            socket->Open();
            const DispatchRef object = pinger;
            const Outcome o = outcomeOf([&] { DispatchInvoke(socket->AppServer(), pingCall, {CallArg(object)}); });
            EXPECT_EQ(o.message, "Expected return value not received");
            EXPECT_TRUE(socket->Connected());
        }
        // The pong reply still went out, so the request that was being served was finished, and
        // the open link later freed its object.
        EXPECT_EQ(after, QList<QByteArray>({Block(0xDB02, Int(0) + Text("pong:hi")), FreeRequest}));
    }
}

TEST_F(SocketConnection, ARequestToEndTheProgramClosesTheLink)
{
    platform::TerminationRequests* requests = platform::TerminationRequests::Instance();
    ASSERT_NE(requests, nullptr);
    // Switched off so that raising SIGTERM below goes through the connection's handling instead of
    // ending the test process. The last line switches it back on.
    requests->SetSignalEndsProgram(false);
    const struct {
        const char* name;
        std::function<void()> request;
    } cases[] = {
        {"the session ends", [&] { requests->Report(platform::TerminationReason::SessionEnd); }},
        {"SIGTERM", [] { std::raise(SIGTERM); }},
    };
    // Each case closes the link by itself, with no call made. The free request still goes out and
    // the socket is closed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QByteArray> after;
        bool clientClosed = false;
        {
            TcpPeer peer([&](platform::TcpSocket& client) {
                answerCreate(client);
                clientClosed = AwaitClientClose(client, &after);
            });
            auto socket = socketTo(peer.Port());
            socket->Open();
            c.request();
            EXPECT_TRUE(spinUntil([&] { return !socket->Connected(); }));
        }
        EXPECT_EQ(after, QList<QByteArray> {FreeRequest});
        EXPECT_TRUE(clientClosed);
    }
    requests->SetSignalEndsProgram(true);
}

TEST_F(SocketConnection, GetServerListOpensTheTransportForTheRequestWhenTheLinkIsClosed)
{
    // The list payload ends with ServerName, which the test expects back as element 0 of the
    // returned array.
    const QByteArray list = Hex("08200000 01000000 00000000 00000000") + Text(ServerName);
    for (const bool callbacks : {true, false}) {
        SCOPED_TRACE(callbacks ? "with callbacks" : "without callbacks");
        QList<QByteArray> seen;
        bool clientClosed = false;
        Variant servers;
        {
            TcpPeer peer([&](platform::TcpSocket& client) {
                seen.append(ReadLinkBlock(client));
                TcpPeer::WriteAll(client, Block(0xDB12, list));
                clientClosed = AwaitClientClose(client, &seen);
            });
            auto socket = socketTo(peer.Port(), callbacks);
            // Called with the link closed: a transport is opened for this one request only. Its
            // only block is the empty list request, with no create request, and Connected() stays
            // false.
            servers = socket->GetServerList();
            EXPECT_FALSE(socket->Connected());
        }
        EXPECT_EQ(seen, QList<QByteArray> {Block(0xDA12, {})});
        EXPECT_TRUE(clientClosed) << "the transport closes again";
        ASSERT_TRUE(servers.IsArray());
        EXPECT_EQ(servers.Array()->GetElement(0).ToString(), ServerName);
    }
}

TEST_F(SocketConnection, DestroyingTheComponentReleasesTheObjectAndDetachesCopiesLeftBehind)
{
    // Without a copy, destroying the component frees the object on the wire. With a copy kept,
    // nothing is sent: the copy is detached instead, and later calls through it fail.
    for (const bool copyKept : {false, true}) {
        SCOPED_TRACE(copyKept ? "a copy of AppServer outlives the component" : "no copy");
        QList<QByteArray> after;
        Variant copy;
        {
            TcpPeer peer([&](platform::TcpSocket& client) {
                answerCreate(client);
                AwaitClientClose(client, &after);
            });
            auto socket = socketTo(peer.Port());
            socket->Open();
            if (copyKept)
                copy = socket->AppServer();
            socket.reset();
        }
        EXPECT_EQ(after, copyKept ? QList<QByteArray> {} : QList<QByteArray> {FreeRequest});
        if (copyKept) {
            const Outcome o
                = outcomeOf([&] { DispatchInvoke(copy, DownloadUpdate, {CallArg(QStringLiteral("Velkaro"))}); });
            EXPECT_EQ(o.message, "Invalid variant operation");
            // Clearing the detached copy must write nothing; the peer has already been torn down
            // at this point.
            copy = Variant(); // sends nothing: nobody is there to send it
        }
    }
}

} // namespace

// ---- hostile servers: every wait of the client is bounded ----

namespace {

// Bounds the tests below wait within; each is the behaviour's own bound, not
// a speed.
constexpr qint64 QuickCloseBoundMs = 3000;

} // namespace

// The dropping listener's accept queue is full, so a new connect to it gets no answer. That
// connect must fail when the connect timeout runs out, with the same error class as a refused one.
TEST_F(SocketConnection, AConnectThatGetsNoAnswerFailsAtConnectTimeoutAsARefusedOneDoes)
{
    FullListener dropping;
    ASSERT_TRUE(dropping.full) << "the accept queue never filled";
    struct Case {
        const char* name;
        int port;
        std::string message;
    };
    const Case cases[] = {
        {"packets dropped", dropping.Port(), "Windows socket error: Connection timed out (110), on API 'connect'"},
        {"refused", ClosedPort(), "Windows socket error: Connection refused (111), on API 'connect'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool callbacks : {true, false}) {
            SCOPED_TRACE(callbacks ? "with callbacks" : "without callbacks");
            auto socket = socketTo(c.port, callbacks);
            socket->SetConnectTimeout(1);
            QElapsedTimer timer;
            timer.start();
            const Outcome o = outcomeOf([&] { socket->Open(); });
            // The allowance is 1000 ms for the timeout of 1, plus the close bound.
            EXPECT_LT(timer.elapsed(), 1000 + QuickCloseBoundMs) << "the connect outlived its bound";
            EXPECT_EQ(o.errorClass, "ESocketError");
            EXPECT_EQ(o.message, c.message);
            EXPECT_FALSE(socket->Connected());
        }
    }
}

TEST_F(SocketConnection, ARequestToEndTheProgramEndsAConnectThatGetsNoAnswer)
{
    platform::TerminationRequests* requests = platform::TerminationRequests::Instance();
    ASSERT_NE(requests, nullptr);
    FullListener dropping;
    ASSERT_TRUE(dropping.full) << "the accept queue never filled";
    auto socket = socketTo<ObservedConnection>(dropping.Port());
    socket->SetConnectTimeout(0); // the system's: minutes
    const std::shared_ptr<std::atomic<bool>> freed = socket->freed;
    // The report may arrive even before Open has begun; the test expects Open to fail either way.
    std::thread ender([&] { requests->Report(platform::TerminationReason::SessionEnd); });
    QElapsedTimer timer;
    timer.start();
    const Outcome o = outcomeOf([&] { socket->Open(); });
    ender.join();
    EXPECT_LT(timer.elapsed(), QuickCloseBoundMs) << "opening outlived the request to end";
    EXPECT_EQ(o.message, "Expected return value not received");
    EXPECT_FALSE(socket->Connected());
    socket.reset();
    // The transport thread left in the system's connect still ends after the connection is
    // destroyed.
    EXPECT_TRUE(spinUntil([&] { return freed->load(); })) << "the thread stuck in the connect ends too";
}

TEST_F(SocketConnection, AServerThatFloodsRequestsIsCutOffWithAReadingError)
{
    std::atomic<int> written = 0;
    Flag stop;
    auto peer = std::make_unique<TcpPeer>([&](platform::TcpSocket& client) {
        answerCreate(client);
        // The script floods the client with requests until stop is set after the checks below.
        // written counts what got through.
        FloodWithRequests(client, written, stop);
    });
    auto socket = socketTo(peer->Port());
    socket->Open();
    EXPECT_TRUE(spinUntil([&] { return !socket->Connected(); })) << "the flood went on";
    stop.Set();
    peer.reset();
    // More blocks than the transport thread may queue were written, so the closed link is due to
    // that cap and not to the server stopping.
    EXPECT_GT(written.load(), TTransportThread::MaxQueuedBlocks) << "the flood was too small to prove anything";
    EXPECT_EQ(boxes(), QStringList {"Error reading from socket"});
}

TEST_F(SocketConnection, AServerThatTakesNoneOfOurBytesFailsTheSendAfterTheStall)
{
    for (const bool callbacks : {true, false}) {
        SCOPED_TRACE(callbacks ? "with callbacks" : "without callbacks");
        Flag done;
        bool clientClosed = false;
        auto peer = std::make_unique<TcpPeer>([&](platform::TcpSocket& client) {
            answerCreate(client);
            ReadLinkBlock(client);
            TcpPeer::WriteAll(client, LookupReply);
            // From now on nothing is read.
            done.Await(std::chrono::milliseconds(10000));
            clientClosed = AwaitClientClose(client);
        });
        auto socket = socketTo(peer->Port(), callbacks);
        // A send that makes no progress for 300 ms fails. The large argument below cannot fit into
        // the socket buffers, so the stall must occur.
        socket->SetSendStallMs(300);
        socket->Open();
        // Far more than the system buffers of both ends hold.
        const QString big(16 << 20, u'x');
        const Outcome o = outcomeOf([&] { DispatchInvoke(socket->AppServer(), DownloadUpdate, {CallArg(big)}); });
        // Released only after the failed call, so the peer goes on to wait for the client's close
        // instead of holding its reads back.
        done.Set();
        EXPECT_EQ(o.errorClass, "ESocketError");
        EXPECT_EQ(o.message, "Windows socket error: Connection timed out (110), on API 'send'");
        socket.reset();
        peer.reset();
        EXPECT_TRUE(clientClosed);
    }
}

TEST_F(SocketConnection, ClosingAfterAnUnfinishedBlockGivesUpItsReadAndStillFreesTheObject)
{
    QList<QByteArray> after;
    bool clientClosed = false;
    auto peer = std::make_unique<TcpPeer>([&](platform::TcpSocket& client) {
        answerCreate(client);
        // A request announcing 100 bytes, of which 10 ever come.
        TcpPeer::WriteAll(client, Block(0xDA12, QByteArray(100, 'r')).first(8 + 10));
        clientClosed = AwaitClientClose(client, &after);
    });
    auto socket = socketTo(peer->Port());
    socket->Open();
    // The test waits until the transport thread is inside the unfinished block, so Close has to
    // give up a read that is still running.
    ASSERT_TRUE(spinUntil([&] { return socket->ReadingBlock(); }));
    QElapsedTimer timer;
    timer.start();
    socket->Close();
    EXPECT_LT(timer.elapsed(), QuickCloseBoundMs) << "closing waited for the rest of the block";
    EXPECT_FALSE(socket->Connected());
    socket.reset();
    peer.reset();
    EXPECT_TRUE(clientClosed);
    // The free request is written on the same stream after the half-read block was given up.
    EXPECT_EQ(after, QList<QByteArray> {FreeRequest}) << "the free request still went out";
    EXPECT_TRUE(messages.shown.isEmpty()) << S(boxes().join(u'|'));
}

TEST_F(SocketConnection, ARequestOfTheServerTooLargeToHoldEndsTheLinkBeforeItsPayloadIsRead)
{
    std::atomic<qint64> written = 0;
    auto peer = std::make_unique<TcpPeer>([&](platform::TcpSocket& client) {
        answerCreate(client);
        // A request announcing 1 GiB: its bytes come until the client goes.
        const QByteArray header = Le32(0xDA12) + Le32(1 << 30);
        TcpPeer::WriteAll(client, header);
        const QByteArray piece(1 << 20, 'r');
        while (written < (qint64(1) << 30)) {
            const platform::SocketResult r = client.WriteAll(piece.data(), piece.size());
            written += r.count;
            if (!r.Ok())
                break;
        }
    });
    auto socket = socketTo(peer->Port());
    socket->Open();
    EXPECT_TRUE(spinUntil([&] { return !socket->Connected(); }));
    peer.reset();
    // The link must end on the announced size alone. Fewer bytes than the queue may hold were
    // written, so the payload was not read into memory first.
    EXPECT_LT(written.load(), TTransportThread::MaxQueuedBytes) << "the client read the payload it cannot hold";
    EXPECT_EQ(boxes(), QStringList {"Invalid data packet"});
}
