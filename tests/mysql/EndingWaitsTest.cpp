// The program's termination requests end every wait of the MySQL client at
// the socket seam: a connect to a server that does not answer its
// handshake, a name look-up that hangs, a send to a server that does not
// read. Each test waits with its own upper bound (the peers' patience and
// the connect timeouts); none measures time.

#include "mysql/wire/CRVioTcp.h"

#include "mysql/session/MySqlSession.h"
#include "mysql/wire/MyError.h"
#include "platform/Termination.h"
#include "support/Fixtures.h"
#include "support/Raised.h"
#include "support/ScriptedVio.h"
#include "support/TcpPeer.h"

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace velkaro;
using namespace velkaro::testing;
using namespace std::chrono_literals;

namespace {

const char* const Ending = "The program is ending: the wait for the server was given up.";

// The process's watch, with signals that do not end the test program.
platform::TerminationRequests& watch()
{
    platform::TerminationRequests* requests = platform::TerminationRequests::Instance();
    EXPECT_NE(requests, nullptr);
    requests->SetSignalEndsProgram(false);
    return *requests;
}

// A resolver that answers 127.0.0.1 at once, or, with Release, once that
// is set (or its patience is out: Answered then tells that the wait was not
// given up in time); Entered is set when it is asked. Shared, since the
// look-up thread may outlive the test.
struct LookUpPlay {
    std::shared_ptr<Flag> entered = std::make_shared<Flag>();
    std::shared_ptr<Flag> release; // none: answer at once
    std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);

    TCRVioTcp::Resolver Resolver() const
    {
        return [entered = entered, release = release, answered = answered](const QString&, quint32& ip) {
            entered->Set();
            if (release)
                release->Await(10s);
            *answered = true;
            ip = platform::SocketAddress::Loopback;
            return platform::SocketResult {};
        };
    }
};

// Whether the system shows a handshake of ours to Port still pending
// (SYN_SENT). The kernel offers no wake-up for that, so this looks every few
// milliseconds, for at most Patience.
bool awaitPendingHandshake(quint16 port, std::chrono::milliseconds patience)
{
    const QByteArray remote = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + " 02 ";
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : table.readAll().split('\n'))
            if (line.contains(remote))
                return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

} // namespace

TEST(EndingWaits, ATerminationRequestEndsAConnectToAServerThatDoesNotAnswer)
{
    platform::TerminationRequests& requests = watch();
    FullListener full;
    if (!full.full)
        GTEST_SKIP() << "the listener's accept queue could not be filled";
    // The request comes once the connect waits for a handshake that never
    // comes.
    std::thread reporter([&] {
        if (awaitPendingHandshake(full.Port(), 10s))
            requests.Report(platform::TerminationReason::Signal);
    });
    TMySqlSession session;
    session.SetConnectTimeout(30); // the upper bound, should the request not end the wait
    session.SetVioFactory([&](const QByteArray& host, int port) {
        auto vio = std::make_unique<TCRVioTcp>(host, port);
        vio->SetResolver(LookUpPlay().Resolver());
        return vio;
    });
    const EMyError e
        = Raised([&] { session.Connect("mysql.test", "sa", RoadPassword, "VelkaroDB", full.Port(), RoadFlags); });
    reporter.join();
    EXPECT_EQ(e.ErrorCode(), cr::ConnHostError);
    EXPECT_EQ(S(e.Message()), "Can't connect to MySQL server on 'mysql.test' (10061)\n" + std::string(Ending));
    EXPECT_TRUE(session.Closed());
}

TEST(EndingWaits, ANameLookUpThatHangsEndsAtATerminationRequestOrTheConnectTimeout)
{
    platform::TerminationRequests& requests = watch();
    {
        LookUpPlay play;
        play.release = std::make_shared<Flag>();
        std::thread reporter([&] {
            if (play.entered->Await(10s))
                requests.Report(platform::TerminationReason::Signal);
        });
        TCRVioTcp vio("mysql.test", 3306);
        vio.SetTimeout(30);
        vio.SetResolver(play.Resolver());
        const EMyError e = Raised([&] { vio.Connect(); });
        EXPECT_FALSE(*play.answered) << "the connect waited for the look-up's answer";
        play.release->Set();
        reporter.join();
        EXPECT_EQ(e.ErrorCode(), cr::ConnHostError);
        EXPECT_EQ(S(vio.LastError()), Ending);
        EXPECT_EQ(vio.GetSocket(), -1);
        // Once given up, the endpoint stays given up.
        EXPECT_EQ(Raised([&] { vio.Connect(); }).ErrorCode(), cr::ConnHostError);
    }

    // Without a request the connection timeout bounds the look-up; the same
    // endpoint connects later, whenever the abandoned look-up ends.
    TcpPeer peer([](platform::TcpSocket& client) { TcpPeer::WriteAll(client, "hi"); });
    LookUpPlay slow;
    slow.release = std::make_shared<Flag>();
    TCRVioTcp vio("mysql.test", peer.Port());
    vio.SetTimeout(1);
    vio.SetResolver(slow.Resolver());
    const EMyError e = Raised([&] { vio.Connect(); });
    EXPECT_FALSE(*slow.answered) << "the connect waited for the look-up's answer";
    EXPECT_EQ(e.ErrorCode(), cr::UnknownHost);
    EXPECT_EQ(S(vio.LastError()), "Connection timed out");
    EXPECT_EQ(vio.GetSocket(), -1);
    slow.release->Set();

    vio.SetResolver(LookUpPlay().Resolver());
    vio.SetTimeout(10);
    vio.Connect();
    char greeting[2];
    EXPECT_EQ(vio.Read(greeting, 2), 2);
    EXPECT_EQ(QByteArray(greeting, 2), "hi");
}

TEST(EndingWaits, ANameIsLookedUpOnItsOwnThreadAndADottedAddressIsNot)
{
    TcpPeer peer([](platform::TcpSocket& client) { TcpPeer::WriteAll(client, "hi"); });
    std::thread::id askedOn;
    TCRVioTcp vio("localhost", peer.Port());
    vio.SetTimeout(10);
    vio.SetResolver([&askedOn](const QString& host, quint32& ip) {
        askedOn = std::this_thread::get_id();
        return platform::LookUpIPv4(host, ip);
    });
    vio.Connect();
    char greeting[2];
    EXPECT_EQ(vio.Read(greeting, 2), 2);
    EXPECT_NE(askedOn, std::this_thread::get_id());

    TCRVioTcp dotted("127.0.0.1", ClosedPort());
    dotted.SetTimeout(10);
    dotted.SetResolver([&askedOn](const QString& host, quint32& ip) {
        askedOn = std::this_thread::get_id();
        return platform::LookUpIPv4(host, ip);
    });
    EXPECT_EQ(Raised([&] { dotted.Connect(); }).ErrorCode(), cr::ConnHostError);
    EXPECT_EQ(askedOn, std::this_thread::get_id());
}

TEST(EndingWaits, ATerminationRequestEndsASendToAServerThatDoesNotRead)
{
    platform::TerminationRequests& requests = watch();
    Flag seen;
    std::atomic<bool> letGo = false;
    TcpPeer server([&](platform::TcpSocket& client) {
        TcpPeer::WriteAll(client, Packet(0, Greeting41(RoadScramble)));
        TcpPeer::ReadExactly(client, 4 + RoadLogin(QByteArray(20, 'p')).size());
        TcpPeer::WriteAll(client, Packet(2, OkPacket()));
        // The query's first bytes have come; from here on nothing is read,
        // so the client's send fills the socket buffers and waits.
        if (client.WaitReadable(10000).status == platform::WaitStatus::Readable)
            requests.Report(platform::TerminationReason::Signal);
        // Should the client still wait after this, closing lets it go.
        if (!seen.Await(10s))
            letGo = true;
    });
    TMySqlSession session;
    session.SetConnectTimeout(30);
    session.Connect("127.0.0.1", "sa", RoadPassword, "VelkaroDB", server.Port(), RoadFlags);
    // Far more than the socket buffers on both sides hold.
    const QString sql = QStringLiteral("Select '") + QString(16 * 1024 * 1024, u'x') + u'\'';
    // Query only sends: that it raises at all shows the send was cut short.
    const EMyError e = Raised([&] { session.Query(sql, TextCoding::Utf8); });
    EXPECT_FALSE(letGo) << "the send ended only when the server closed";
    seen.Set();
    EXPECT_EQ(e.ErrorCode(), cr::ServerLost);
    EXPECT_EQ(S(e.Message()), "Lost connection to MySQL server during query\n" + std::string(Ending));
    EXPECT_TRUE(session.Closed());
}
