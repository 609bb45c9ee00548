// The session against servers that do not play by the rules: each case at
// the socket seam with a scripted server, and the mid-result error with the
// real MariaDB.

#include "mysql/session/MySqlSession.h"

#include "core/Bytes.h"
#include "mysql/components/MySQLUniProvider.h"
#include "mysql/components/UniConnection.h"
#include "mysql/components/UniQuery.h"
#include "mysql/messages/MySqlAuth.h"
#include "mysql/wire/MyError.h"
#include "platform/Termination.h"
#include "support/Fixtures.h"
#include "support/MySqlTestServer.h"
#include "support/Raised.h"
#include "support/ScriptedVio.h"
#include "support/TcpPeer.h"

#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

const QByteArray& Scramble = RoadScramble;
const QByteArray& Password = RoadPassword;

// A packet header alone: what a server sends first of a packet it claims
// to be Length bytes long, and then (in these scripts) nothing more.
QByteArray header(qsizetype length, quint8 seq)
{
    const char bytes[] = {char(length & 0xFF), char((length >> 8) & 0xFF), char((length >> 16) & 0xFF), char(seq)};
    return QByteArray(bytes, sizeof bytes);
}

struct Session : ScriptedSession {
    // The session is either closed or ready for the next command, which
    // then works: never half-way.
    void ExpectClosedOrUsable()
    {
        if (session.Closed())
            return;
        EXPECT_EQ(session.Status(), msReady);
        EXPECT_FALSE(session.MoreResults());
        peer.Expect(QueryPacket("Select 1")).Answer(Packet(1, OkPacket(5)));
        session.Query(QStringLiteral("Select 1"), TextCoding::Utf8);
        EXPECT_EQ(session.ReadQueryResult(), 0u);
        EXPECT_EQ(session.AffectedRows(), 5);
    }
};

// Statements that each ask for a local file the command does not name,
// each answered with an empty file and ended by an OK that says more
// results follow; the last OK says none do.
void scriptFileRequests(ScriptedVio& peer, int count, const QByteArray& name, quint8 firstSeq)
{
    quint8 seq = firstSeq;
    for (int i = 0; i < count; ++i) {
        const quint16 status = i + 1 < count ? 2 | 8 : 2;
        peer.Answer(Packet(seq, "\xfb" + name)).Expect(Packet(quint8(seq + 1), {}));
        peer.Answer(Packet(quint8(seq + 2), OkPacket(0, 0, status)));
        seq += 3;
    }
}

} // namespace

TEST(MySqlSessionSafety, EndlessLocalFileRequestsCostNoStackAndEndWithTheFirstRefusal)
{
    // Run on a thread with a small stack: one call level per request would
    // overflow it long before the last of these.
    constexpr int Requests = 20000;
    Session s;
    s.LoggedIn();
    s.peer.Expect(QueryPacket("Select 1"));
    scriptFileRequests(s.peer, Requests, "/etc/passwd", 1);
    s.session.Query(QStringLiteral("Select 1"), TextCoding::Utf8);

    int code = 0;
    QString message;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            s.session.ReadQueryResult();
        } catch (const EMyError& e) {
            code = e.ErrorCode();
            message = e.Message();
        }
    }));
    thread->setStackSize(256 * 1024);
    thread->start();
    ASSERT_TRUE(thread->wait(QDeadlineTimer(120000)));

    EXPECT_EQ(code, cr::LoadDataLocalInfileRejected);
    EXPECT_TRUE(message.contains(QStringLiteral("'/etc/passwd', which the statement sent does not name")))
        << S(message);
    EXPECT_EQ(s.peer.Verify(), QString());
    s.ExpectClosedOrUsable();
    EXPECT_FALSE(s.session.Closed());
}

TEST(MySqlSessionSafety, ASecondFileRequestForOneStatementClosesTheSession)
{
    // However the statement's first request was answered, a second one
    // before the statement's answer ends the session: answering it would
    // let a server keep the client answering for ever.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rows.txt"));
    WriteFile(path, "1\n2\n");
    const QByteArray name = path.toUtf8();
    const QByteArray sql = "LOAD DATA LOCAL INFILE '" + name + "' INTO TABLE t";
    struct Case {
        const char* name;
        QByteArray firstFile; // what the first request asks for
        QByteArray firstAnswer; // the client's packets for it
        quint8 secondSeq;
    };
    const QList<Case> cases {
        {"after the file was sent", name, Packet(2, "1\n2\n") + Packet(3, {}), 4},
        {"after a refused file", "/etc/passwd", Packet(2, {}), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.LoggedIn();
        s.peer.Expect(QueryPacket(sql))
            .Answer(Packet(1, "\xfb" + c.firstFile))
            .Expect(c.firstAnswer)
            .Answer(Packet(c.secondSeq, "\xfb" + name));
        s.session.Query(QString::fromUtf8(sql), TextCoding::Utf8);
        const EMyError e = Raised([&] { s.session.ReadQueryResult(); });
        EXPECT_EQ(e.ErrorCode(), cr::LoadDataLocalInfileRejected);
        EXPECT_TRUE(e.Message().contains(QStringLiteral("asked for a file again"))) << S(e.Message());
        EXPECT_EQ(s.peer.Verify(), QString());
        EXPECT_TRUE(s.session.Closed());
    }
}

TEST(MySqlSessionSafety, EveryRefusalLeavesTheSessionClosedOrUsable)
{
    struct Case {
        const char* name;
        // The server's part after the client's "Select x".
        std::function<void(ScriptedVio&)> script;
        int code;
        const char* text;
        bool closed;
    };
    const QList<Case> cases {
        {"a refused file answered with a result set and further results",
            [](ScriptedVio& p) {
                p.Answer(Packet(1, "\xfb/etc/shadow"))
                    .Expect(Packet(2, {}))
                    .Answer(Packet(3, Hex("01")) + Packet(4, ColumnDef41("a", mtLong, 11)) + Packet(5, EofPacket())
                        + Packet(6, Row({"1"})) + Packet(7, Row({"2"})) + Packet(8, EofPacket(0, 2 | 8)))
                    .Answer(Packet(9, OkPacket(0, 0, 2 | 8)))
                    .Answer(Packet(10, Hex("01")) + Packet(11, ColumnDef41("b", mtLong, 11)) + Packet(12, EofPacket())
                        + Packet(13, EofPacket()));
            },
            cr::LoadDataLocalInfileRejected, "which the statement sent does not name", false},
        {"a refused file answered with an error",
            [](ScriptedVio& p) {
                p.Answer(Packet(1, "\xfb/etc/shadow"))
                    .Expect(Packet(2, {}))
                    .Answer(Packet(3, ErrorPacket(1148, "#42000The used command is not allowed")));
            },
            cr::LoadDataLocalInfileRejected, "which the statement sent does not name", false},
        {"an error with no text", [](ScriptedVio& p) { p.Answer(Packet(1, Hex("ff d2 04"))); }, 1234,
            "MySQL server error 1234", false},
        {"an error with the SQL state and no text",
            [](ScriptedVio& p) { p.Answer(Packet(1, Hex("ff d2 04") + "#HY000")); }, 1234, "MySQL server error 1234",
            false},
        {"more column definitions than announced",
            [](ScriptedVio& p) {
                // No end packet follows: the client must stop at the extra one.
                p.Answer(Packet(1, Hex("01")) + Packet(2, ColumnDef41("a", mtLong, 11))
                    + Packet(3, ColumnDef41("b", mtLong, 11)));
            },
            cr::MalformedPacket, "more column definitions than the 1 it announced", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.LoggedIn();
        s.peer.Expect(QueryPacket("Select x"));
        c.script(s.peer);
        s.session.Query(QStringLiteral("Select x"), TextCoding::Utf8);
        const EMyError e = Raised([&] { s.session.ReadQueryResult(); });
        EXPECT_EQ(e.ErrorCode(), c.code);
        EXPECT_TRUE(e.Message().contains(QString::fromLatin1(c.text))) << S(e.Message());
        EXPECT_EQ(s.session.Closed(), c.closed);
        EXPECT_EQ(s.peer.Verify(), QString());
        s.ExpectClosedOrUsable();
    }
}

TEST(MySqlSessionSafety, ASecondAuthSwitchClosesTheSessionAndSaysWhy)
{
    const QByteArray fresh = "abcdefghijklmnopqrst";
    Session s;
    s.peer.Answer(Packet(0, Greeting41(Scramble)))
        .Expect(Packet(1, RoadLogin(mysqlauth::NativeProof(Password, Scramble))))
        .Answer(Packet(2,
            "\xfe"
            "mysql_native_password"
                + QByteArray(1, '\0') + fresh + QByteArray(1, '\0')))
        .Expect(Packet(3, mysqlauth::NativeProof(Password, fresh)))
        .Answer(Packet(4,
            "\xfe"
            "mysql_native_password"
                + QByteArray(1, '\0') + fresh + QByteArray(1, '\0')));
    const EMyError e = Raised([&] { s.Connect(); });
    EXPECT_EQ(e.ErrorCode(), cr::MalformedPacket);
    EXPECT_TRUE(e.Message().contains(QStringLiteral("a second time to switch the authentication method")))
        << S(e.Message());
    EXPECT_TRUE(s.session.Closed());
    EXPECT_EQ(s.peer.Verify(), QString());
}

TEST(MySqlSessionSafety, AnErrorInMidResultEndsTheCommandAndItsFurtherResults)
{
    // The end of the column definitions promises more results; the error
    // that comes in place of a row takes that promise back.
    Session s;
    s.LoggedIn();
    s.peer.Expect(QueryPacket("Select x; Select y"))
        .Answer(Packet(1, Hex("01")) + Packet(2, ColumnDef41("a", mtLong, 11)) + Packet(3, EofPacket(0, 2 | 8))
            + Packet(4, ErrorPacket(1242, "#21000Subquery returns more than 1 row")));
    s.session.Query(QStringLiteral("Select x; Select y"), TextCoding::Utf8);
    EXPECT_EQ(s.session.ReadQueryResult(), 1u);
    EXPECT_NE(s.session.ServerStatus() & SERVER_MORE_RESULTS_EXISTS, 0);
    TMySqlResultSet* rows = s.session.UseResult();
    EXPECT_EQ(Raised([&] { rows->Fetch(); }).ErrorCode(), 1242);
    EXPECT_FALSE(s.session.MoreResults());
    EXPECT_EQ(s.session.ServerStatus() & SERVER_MORE_RESULTS_EXISTS, 0);
    s.session.FreeResult();
    s.ExpectClosedOrUsable();
    EXPECT_FALSE(s.session.Closed());
    EXPECT_EQ(s.peer.Verify(), QString());

    // The same when the rows are drained unread.
    Session d;
    d.LoggedIn();
    d.peer.Expect(QueryPacket("Select x; Select y"))
        .Answer(Packet(1, Hex("01")) + Packet(2, ColumnDef41("a", mtLong, 11)) + Packet(3, EofPacket(0, 2 | 8))
            + Packet(4, Row({"1"})) + Packet(5, ErrorPacket(1242, "#21000Subquery returns more than 1 row")));
    d.session.Query(QStringLiteral("Select x; Select y"), TextCoding::Utf8);
    d.session.ReadQueryResult();
    d.session.FreeResult();
    EXPECT_FALSE(d.session.MoreResults());
    d.ExpectClosedOrUsable();
    EXPECT_EQ(d.peer.Verify(), QString());
}

TEST(MySqlSessionSafety, ControlPacketsAbove64KiBEndBeforeTheirBytesAreHeld)
{
    // Each script sends only the header of the oversized packet: a client
    // that went on to read its bytes would fail with 2013 instead.
    const qsizetype big = TMySqlNet::MaxControlPacket + 1;
    struct Case {
        const char* name;
        std::function<void(Session&)> run;
    };
    const QList<Case> cases {
        {"greeting",
            [&](Session& s) {
                s.peer.Answer(header(big, 0));
                s.Connect();
            }},
        {"greeting of full packets",
            [&](Session& s) {
                s.peer.Answer(header(TMySqlNet::MaxPacketLength, 0));
                s.Connect();
            }},
        {"login answer",
            [&](Session& s) {
                s.peer.Answer(Packet(0, Greeting41(Scramble)))
                    .Expect(Packet(1, RoadLogin(mysqlauth::NativeProof(Password, Scramble))))
                    .Answer(header(big, 2));
                s.Connect();
            }},
        {"answer to a command",
            [&](Session& s) {
                s.LoggedIn();
                s.peer.Expect(QueryPacket("Select x")).Answer(header(big, 1));
                s.session.Query(QStringLiteral("Select x"), TextCoding::Utf8);
                s.session.ReadQueryResult();
            }},
        {"error in place of a row",
            [&](Session& s) {
                s.LoggedIn();
                s.peer.Expect(QueryPacket("Select x"))
                    .Answer(Packet(1, Hex("01")) + Packet(2, ColumnDef41("a", mtBlob, 0xFFFFFF))
                        + Packet(3, EofPacket()) + header(big, 4) + Hex("ff"));
                s.session.Query(QStringLiteral("Select x"), TextCoding::Utf8);
                s.session.ReadQueryResult();
                s.session.UseResult()->Fetch();
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        const EMyError e = Raised([&] { c.run(s); });
        EXPECT_EQ(e.ErrorCode(), cr::NetPacketTooLarge) << S(e.Message());
        EXPECT_TRUE(e.Message().contains(QStringLiteral("65536"))) << S(e.Message());
        EXPECT_TRUE(s.session.Closed());
        EXPECT_EQ(s.peer.Verify(), QString());
    }

    // Rows keep the packet limit of the login: a 100 KiB value is a row.
    Session s;
    s.LoggedIn();
    const QByteArray value(100 * 1024, 'v');
    s.peer.Expect(QueryPacket("Select b"))
        .Answer(Packet(1, Hex("01")) + Packet(2, ColumnDef41("b", mtBlob, 0xFFFFFF)) + Packet(3, EofPacket())
            + Packet(4, Row({value})) + Packet(5, EofPacket()));
    s.session.Query(QStringLiteral("Select b"), TextCoding::Utf8);
    s.session.ReadQueryResult();
    TMySqlResultSet* rows = s.session.UseResult();
    ASSERT_TRUE(rows->Fetch());
    EXPECT_EQ(rows->Value(0).size(), value.size());
    EXPECT_FALSE(rows->Fetch());
    EXPECT_EQ(s.peer.Verify(), QString());
}

TEST(MySqlSessionSafety, ATerminationRequestEndsTheWaitOnASilentServer)
{
    platform::TerminationRequests* requests = platform::TerminationRequests::Instance();
    ASSERT_NE(requests, nullptr);
    requests->SetSignalEndsProgram(false);
    // The server accepts and says nothing; the request comes once it has
    // the client. The client's connect may not have returned yet (the
    // system finishes it before the server accepts), so the request ends
    // either the connect (2003) or the wait for the greeting (2013).
    TcpPeer silent([&](platform::TcpSocket& client) {
        requests->Report(platform::TerminationReason::Signal);
        TcpPeer::ReadExactly(client, 1); // until the client goes
    });
    TMySqlSession session;
    session.SetConnectTimeout(60);
    const EMyError e
        = Raised([&] { session.Connect("127.0.0.1", "sa", Password, "VelkaroDB", silent.Port(), RoadFlags); });
    EXPECT_TRUE(e.ErrorCode() == cr::ServerLost || e.ErrorCode() == cr::ConnHostError) << e.ErrorCode();
    EXPECT_TRUE(e.Message().contains(QStringLiteral("The program is ending"))) << S(e.Message());
    EXPECT_TRUE(session.Closed());
}

TEST(MySqlSessionSafety, MariaDbErrorInMidResultOfAMultiStatementTextLeavesTheConnectionUsable)
{
    VELKARO_NEED_MYSQL_SERVER();
    const MySqlTestServer& server = TestServer();
    TMySQLUniProvider provider;
    TUniConnection connection;
    connection.SetProviderName(QStringLiteral("MySQL"));
    connection.SetServer(QString::fromLatin1(server.host));
    connection.SetPort(server.port);
    connection.SetDatabase(QString::fromLatin1(server.database));
    connection.SetUsername(QString::fromLatin1(server.user));
    connection.SetPassword(QString::fromLatin1(server.password));
    connection.SetSpecificOptions({QStringLiteral("MySQL.UseUnicode=True")});

    TUniQuery failing;
    failing.SetConnection(&connection);
    // A bounded wait: should the client wait for a result that never comes,
    // the test fails after this many seconds instead of hanging.
    failing.SetSpecificOptions({QStringLiteral("MySQL.CommandTimeout=30")});
    failing.SQL() = {QStringLiteral("SELECT (SELECT 1 UNION SELECT 2) AS v; SELECT 3")};
    const EMyError e = Raised([&] { failing.Open(); });
    EXPECT_EQ(e.ErrorCode(), 1242) << S(e.Message());
    EXPECT_FALSE(failing.Active());
    ASSERT_TRUE(connection.Connected());

    TUniQuery next;
    next.SetConnection(&connection);
    next.SQL() = {QStringLiteral("SELECT 7 AS v")};
    next.Open();
    ASSERT_FALSE(next.Eof());
    EXPECT_EQ(next.Fields(0)->AsString(), QStringLiteral("7"));
}
