// The TCP endpoint and the session over real sockets on 127.0.0.1, with a
// scripted peer at the socket seam.

#include "mysql/wire/CRVioTcp.h"

#include "mysql/messages/MySqlAuth.h"
#include "mysql/session/MySqlSession.h"
#include "mysql/wire/MyError.h"
#include "support/Fixtures.h"
#include "support/Raised.h"
#include "support/ScriptedVio.h"
#include "support/TcpPeer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace velkaro;
using namespace velkaro::testing;

TEST(CRVioTcp, ExchangesBytesWithThePeer)
{
    // The peer reads the five bytes sent below and writes them back followed by this 40000-byte
    // reply, so the client must read 40005 bytes in all.
    const QByteArray reply(40000, 'r');
    TcpPeer peer([&](platform::TcpSocket& client) {
        const QByteArray got = TcpPeer::ReadExactly(client, 5);
        TcpPeer::WriteAll(client, got + reply);
    });
    TCRVioTcp vio("127.0.0.1", peer.Port());
    vio.SetTimeout(10);
    vio.Connect();
    ASSERT_NE(vio.GetSocket(), -1);

    // The options the connect sets, as the system reports them.
    const int fd = int(vio.GetSocket());
    // The value starts at -1, so a getsockopt call that fails leaves -1 and makes the option
    // checks below fail.
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        getsockopt(fd, level, name, &value, &size);
        return value;
    };
    EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
    // The keep-alive idle time and probe interval are read back in seconds: 15 and 1.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 1);
    timeval receive {};
    socklen_t size = sizeof receive;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, &size);
    // SetTimeout(10) above shows up here as a ten-second receive timeout on the socket.
    EXPECT_EQ(receive.tv_sec, 10);
    EXPECT_EQ(vio.Write("hello", 5), 5);
    EXPECT_TRUE(vio.WaitForData(10000));
    QByteArray in(5 + reply.size(), '\0');
    EXPECT_EQ(vio.Read(in.data(), 2), 2);
    // After the first Read took 2 bytes, one Read is asked for all remaining 40003 bytes and
    // returns that full count.
    EXPECT_EQ(vio.Read(in.data() + 2, in.size() - 2), in.size() - 2);
    EXPECT_TRUE(in == "hello" + reply);
    // The peer has closed: a read brings nothing, and LastError is empty.
    char more[10];
    // After the peer's orderly close, a read returns 0 instead of raising.
    EXPECT_EQ(vio.Read(more, 10), 0);
    EXPECT_EQ(vio.LastError(), QString());
    vio.Close();
    EXPECT_EQ(vio.GetSocket(), -1);
    // Once the endpoint is closed, a write returns 0 instead of raising.
    EXPECT_EQ(vio.Write("x", 1), 0);
}

TEST(CRVioTcp, UnreachablePortAndUnknownHost)
{
    TCRVioTcp refused("127.0.0.1", ClosedPort());
    refused.SetTimeout(15);
    // A refused connect raises 2003, and the system's error number appears only in LastError, not
    // in the raised message.
    const EMyError e = Raised([&] { refused.Connect(); });
    EXPECT_EQ(e.ErrorCode(), 2003);
    EXPECT_EQ(S(e.Message()), "Socket error 2003");
    EXPECT_EQ(S(refused.LastError()), "Socket error on connect. WSAGetLastError return 111($6F)");
    EXPECT_EQ(refused.GetSocket(), -1);

    // The .invalid top-level name never resolves, so the look-up fails and raises 2005 instead of
    // the refused connect's 2003.
    TCRVioTcp unknown("no-such-host.invalid", 3306);
    unknown.SetTimeout(15);
    const EMyError u = Raised([&] { unknown.Connect(); });
    EXPECT_EQ(u.ErrorCode(), 2005);
    // Only the start of the text is checked, because the error number that follows depends on the
    // system's resolver.
    EXPECT_TRUE(unknown.LastError().startsWith(QStringLiteral("Socket error on connect. WSAGetLastError return ")))
        << S(unknown.LastError());

    // The session reports both as 2003, naming the host.
    TMySqlSession session;
    session.SetConnectTimeout(15);
    // The session's message has a fixed first line that names the host, followed by the endpoint's
    // LastError on the second line.
    const EMyError s = Raised([&] { session.Connect("127.0.0.1", "sa", "", "", ClosedPort(), 0); });
    EXPECT_EQ(S(s.Message()),
        "Can't connect to MySQL server on '127.0.0.1' (10061)\n"
        "Socket error on connect. WSAGetLastError return 111($6F)");
    EXPECT_TRUE(session.Closed());
}

TEST(CRVioTcp, TheConnectWaitIsBounded)
{
    // A listener whose queue is full drops further handshakes: a connect to
    // it waits as for a server that does not answer, until its limit ends
    // the wait ("Connection timed out" says it was the limit).
    FullListener full;
    if (!full.full)
        GTEST_SKIP() << "the listener's accept queue could not be filled";
    TCRVioTcp vio("127.0.0.1", full.Port());
    // A one-second limit ends the wait that the full queue would otherwise leave open.
    vio.SetTimeout(1);
    const EMyError e = Raised([&] { vio.Connect(); });
    // The expired wait raises the same 2005 as a failed name look-up.
    EXPECT_EQ(e.ErrorCode(), 2005);
    EXPECT_EQ(S(vio.LastError()), "Connection timed out");
    EXPECT_EQ(vio.GetSocket(), -1);
}

TEST(CRVioTcp, AServerThatClosesMidPacketIsALostConnection)
{
    const QByteArray scramble = "ABCDEFGHIJKLMNOPQRST";
    // The peer sends the greeting, reads the login, answers OK with sequence 2, reads the query,
    // then starts a reply and shuts down before the rest of it.
    TcpPeer peer([&](platform::TcpSocket& client) {
        TcpPeer::WriteAll(client, Packet(0, Greeting41(scramble)));
        TcpPeer::ReadExactly(client, 4 + 32 + 3 + 21 + 10);
        TcpPeer::WriteAll(client, Packet(2, OkPacket()));
        // The four header bytes and nine payload bytes: the command byte and the eight characters
        // of "Select 1".
        TcpPeer::ReadExactly(client, 4 + 9);
        TcpPeer::WriteAll(client, Hex("10 00 00 01 01"));
        client.Shutdown();
    });
    TMySqlSession session;
    session.SetCharsetName("utf8");
    session.Connect("127.0.0.1", "sa", "pw", "VelkaroDB", peer.Port(), CLIENT_FOUND_ROWS);
    // Query only sends, so the loss is found only when ReadQueryResult reads the cut-short reply.
    session.Query(QStringLiteral("Select 1"), TextCoding::Utf8);
    const EMyError e = Raised([&] { session.ReadQueryResult(); });
    EXPECT_EQ(e.ErrorCode(), 2013);
    EXPECT_EQ(S(e.Message()), "Lost connection to MySQL server during query");
    EXPECT_TRUE(session.Closed());
}
