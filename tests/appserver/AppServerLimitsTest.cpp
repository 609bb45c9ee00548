// The application server's limits, each with small numbers, against the
// server object in the test process and scripted clients on its socket: the
// connection cap, the deadline of a whole request, the least send rate, the
// caps on objects and requests of a link, and the bound on its log lines.

#include "appserver/AppServerTestSupport.h"
#include "remote/RemoteTestSupport.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

const QByteArray GetServersRequest = Block(CallSig | asGetServers, {});

// The number in "N more lines left out"; -1 when no such line came.
int leftOut(const QStringList& lines)
{
    const QRegularExpression pattern(QStringLiteral(" (\\d+) more lines left out"));
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = pattern.match(line);
        if (m.hasMatch())
            return m.captured(1).toInt();
    }
    return -1;
}

// A client beyond MaxConnections hears that the server is busy and is closed
// at once, instead of waiting in the listening queue; once a link ends, the
// next client is served.
TEST(AppServerLimits, AClientBeyondTheConnectionCapIsToldTheServerIsBusyAndClosed)
{
    RunningAppServer server([](TAppServerSettings& s) { s.maxConnections = 3; });
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<RawClient>(server.Port()));
        // Served: a request gets its answer.
        open.back()->Write(GetServersRequest);
        EXPECT_EQ(open.back()->ReadBlock().first(4), Le32(ResultSig | asGetServers));
    }
    ASSERT_TRUE(server.WaitForLogCount(QStringLiteral(" connected"), 3));

    RawClient beyond(server.Port());
    EXPECT_EQ(ToHex(beyond.ReadBlock()), ToHex(ErrorBlock(TAppServer::BusyText())));
    EXPECT_EQ(beyond.ReadToEnd(), QByteArray());
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("refused: busy, 3 links open (MaxConnections 3)")));

    open.front().reset();
    ASSERT_TRUE(server.WaitForLog(QStringLiteral("closed: the client closed the link")));
    LinkClient next(server.Port());
    EXPECT_EQ(next.interpreter.CallCreateObject(u"VelkaroAS.VelkaroDM"_qs).VType(), varDispatch);
}

// RequestTimeout bounds the whole request, from its first byte: a client
// that dribbles one byte at a time, each well within the limit, is still cut
// off long before its request is whole.
TEST(AppServerLimits, ADribbledRequestIsCutWhenTheWholeRequestTakesTooLong)
{
    RunningAppServer server([](TAppServerSettings& s) { s.requestTimeoutSeconds = 1; });
    RawClient dribbler(server.Port());
    const QByteArray request = Block(CallSig | asCreateObject, Text(QString(40, u'x')));
    // The header at once, then the payload a byte at a time, each after a
    // pause that ends early when the server closes.
    dribbler.Write(request.first(8));
    qsizetype sent = 8;
    while (sent < request.size()) {
        dribbler.Write(request.mid(sent, 1));
        ++sent;
        if (dribbler.socket.WaitReadable(300).status != platform::WaitStatus::TimedOut)
            break;
    }
    EXPECT_LT(sent, request.size());
    EXPECT_EQ(dribbler.ReadToEnd(), QByteArray());
    EXPECT_TRUE(server.WaitForLog(
        QStringLiteral("closed: the client stopped sending inside a block: the request was not whole after 1 s")))
        << S(server.Log().join(u'\n'));
}

// A download the client takes more slowly than MinSendRate over a window is
// cut, with a log line, even though bytes still move now and then; a client
// that reads at its own pace on the same server gets its program whole.
TEST(AppServerLimits, ADownloadBelowTheLeastSendRateIsCut)
{
    constexpr int Rate = 16 * 1024 * 1024;
    RunningAppServer server([](TAppServerSettings& s) {
        s.minSendRate = Rate;
        s.sendRateWindowSeconds = 1;
        s.sendTimeoutSeconds = 3600; // only the rate may cut
    });
    const QByteArray program = ProgramBytes(96 * 1024 * 1024, 5);
    server.Release(QStringLiteral("Velkaro.exe"), program);

    RawClient slow(server.Port());
    slow.Write(CreateObjectRequest() + GetIDRequest(0) + DownloadRequest(0, 1, u"Velkaro"_qs));
    slow.ReadBlock();
    slow.ReadBlock();
    ASSERT_EQ(slow.Read(36).size(), 36);
    // The client reads nothing more; what the socket buffers take is far
    // below 16 MiB.
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("below the least rate of %1 bytes a second").arg(Rate)));
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("DownloadUpdate \"Velkaro\": failed: the client took")));
    EXPECT_LT(slow.ReadToEnd().size(), program.size());

    LinkClient steady(server.Port());
    const Variant appServer = steady.interpreter.CallCreateObject(u"VelkaroAS.VelkaroDM"_qs);
    steady.transport.Send(TDataBlock::FromBytes(DownloadRequest(0, 1, u"Velkaro"_qs)));
    const DataBlockRef reply = steady.transport.Receive(true);
    EXPECT_EQ(reply->GetSize(), 28 + program.size());
    EXPECT_TRUE(reply->Unread().sliced(28) == QByteArrayView(program));
}

// MaxObjectsPerLink counts the objects a link holds now: a freed one makes
// room again, one beyond the cap gets an error block and the link closes.
TEST(AppServerLimits, ObjectsBeyondTheCapOfALinkEndIt)
{
    RunningAppServer server([](TAppServerSettings& s) { s.maxObjectsPerLink = 2; });
    RawClient client(server.Port());
    const QByteArray object0 = Block(ResultSig | asCreateObject, Hex("09000000 00000000"));
    const QByteArray object1 = Block(ResultSig | asCreateObject, Hex("09000000 01000000"));

    client.Write(CreateObjectRequest());
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(object0));
    client.Write(CreateObjectRequest());
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(object1));
    client.Write(Block(CallSig | asFreeObject, Int(0)));
    client.Write(CreateObjectRequest());
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(object0));
    client.Write(CreateObjectRequest());
    EXPECT_EQ(ToHex(client.ReadBlock()),
        ToHex(ErrorBlock(u"Too many objects: the application server keeps at most 2 for one link"_qs)));
    EXPECT_EQ(client.ReadToEnd(), QByteArray());
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("closed: more than 2 objects asked for")));
}

// More requests in a second than MaxRequestsPerSecond: those within the cap
// are answered, the next gets an error block, and the link closes.
TEST(AppServerLimits, RequestsBeyondTheRateOfALinkEndIt)
{
    RunningAppServer server([](TAppServerSettings& s) { s.maxRequestsPerSecond = 5; });
    RawClient client(server.Port());
    client.Write(GetServersRequest.repeated(8));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(client.ReadBlock().first(4), Le32(ResultSig | asGetServers));
    }
    EXPECT_EQ(ToHex(client.ReadBlock()),
        ToHex(ErrorBlock(u"Too many requests: the application server takes at most 5 a second on one link"_qs)));
    EXPECT_EQ(client.ReadToEnd(), QByteArray());
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("closed: more than 5 requests in a second")));
}

// A link's log lines are bounded: past LinesPerSecond in a second, the rest
// are counted in one line, and the count adds up.
TEST(AppServerLimits, TheLogLinesOfALinkAreBoundedAndTheRestCounted)
{
    constexpr int Requests = 30;
    RunningAppServer server([](TAppServerSettings& s) { s.logLinesPerSecond = 3; });
    {
        RawClient client(server.Port());
        client.Write(GetServersRequest.repeated(Requests));
        for (int i = 0; i < Requests; ++i)
            ASSERT_EQ(client.ReadBlock().first(4), Le32(ResultSig | asGetServers));
    }
    ASSERT_TRUE(server.WaitForLog(QStringLiteral("closed: the client closed the link")));
    const QStringList lines = server.Log();
    const qsizetype logged = lines.filter(QStringLiteral("GetServers")).size();
    EXPECT_LT(logged, Requests);
    EXPECT_EQ(logged + leftOut(lines), Requests);
    EXPECT_TRUE(server.LogLines(QStringLiteral("more lines left out (at most 3 a second for one link)")).size() >= 1);
}

// Reload applies new limits to the links that are open, without closing
// them; the log level too.
TEST(AppServerLimits, ReloadChangesTheLimitsOfOpenLinksWithoutDroppingThem)
{
    TAppServerSettings first;
    RunningAppServer server([&](TAppServerSettings& s) {
        s.maxObjectsPerLink = 1;
        first = s;
    });
    RawClient client(server.Port());
    client.Write(CreateObjectRequest());
    EXPECT_EQ(client.ReadBlock().first(4), Le32(ResultSig | asCreateObject));

    TAppServerSettings next = first;
    next.maxObjectsPerLink = 2;
    next.logLevel = LogLevel::Errors;
    server.Server().Reload(next);
    ASSERT_TRUE(server.WaitForLog(QStringLiteral("settings read again: log level errors")));
    client.Write(CreateObjectRequest());
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(Block(ResultSig | asCreateObject, Hex("09000000 01000000"))));
    EXPECT_TRUE(server.LogLines(QStringLiteral("CreateObject")).size() == 1); // only the one before the reload
}

} // namespace
