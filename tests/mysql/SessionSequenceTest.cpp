// The session as a state machine over the server's messages: each case a
// sequence of messages answering one statement, and the trace of what the
// session made of it (results, rows, further results, the error that ended
// it, and its state afterwards).

#include "mysql/session/MySqlSession.h"

#include "core/Bytes.h"
#include "mysql/messages/MySqlAuth.h"
#include "mysql/wire/MyError.h"
#include "support/Fixtures.h"
#include "support/ScriptedVio.h"

#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

const QByteArray Scramble = "ABCDEFGHIJKLMNOPQRST";
const QByteArray Password = "plovexirquan";
// Status flags for the EOF and OK packets that promise a further result within the same answer.
constexpr quint16 More = 2 | SERVER_MORE_RESULTS_EXISTS;

QByteArray login()
{
    // The login carries the native proof of Password over the fixed Scramble, so the scripted peer
    // can compare it byte for byte.
    return RoadLogin(mysqlauth::NativeProof(Password, Scramble));
}

// Packets with sequence numbers from 1 on.
QByteArray packets(const QList<QByteArray>& payloads)
{
    QByteArray out;
    // Numbering starts at 1 because the query goes out as packet 0 and each packet of the answer
    // continues that sequence.
    quint8 seq = 1;
    for (const QByteArray& p : payloads)
        out += Packet(seq++, p);
    return out;
}

// Runs "Select x" against the answer and traces it: "cols N", "rows N",
// "ok N" (affected rows), "more", "error N", then "ready" or "closed".
QString trace(const QByteArray& answer)
{
    VioHandOver hand;
    TMySqlSession session;
    session.SetVioFactory(hand.Factory());
    session.SetCharsetName("utf8");
    // The handshake runs as greeting 0, login 1 and OK 2, so every trace starts from a logged-in
    // session.
    hand.peer->Answer(Packet(0, Greeting41(Scramble))).Expect(Packet(1, login())).Answer(Packet(2, OkPacket()));
    session.Connect("db", "sa", Password, "VelkaroDB", 0, CLIENT_FOUND_ROWS | CLIENT_MULTI_STATEMENTS);
    // The whole answer is queued at once; the session reads only as far as its own state machine
    // leads, and any unread packets stay behind.
    hand.peer->Expect(QueryPacket("Select x")).Answer(answer);

    QStringList steps;
    try {
        session.Query(QStringLiteral("Select x"), TextCoding::Utf8);
        quint64 columns = session.ReadQueryResult();
        // Ten passes bound the loop, so a sequence that keeps promising results cannot make the
        // trace run on for ever.
        for (int result = 0; result < 10; ++result) {
            if (columns > 0) {
                steps << QStringLiteral("cols %1").arg(columns);
                TMySqlResultSet* rows = session.UseResult();
                int n = 0;
                // An error packet where a row should be is thrown out of Fetch, which is why that
                // case traces "cols 1" with no "rows" step.
                while (rows->Fetch())
                    ++n;
                steps << QStringLiteral("rows %1").arg(n);
            } else {
                steps << QStringLiteral("ok %1").arg(session.AffectedRows());
            }
            if (!session.MoreResults())
                break;
            steps << QStringLiteral("more");
            // A further result that is an error packet throws here, after "more" has already been
            // recorded, giving "ok 1, more, error 1242".
            columns = session.NextResult();
        }
    } catch (const EMyError& e) {
        steps << QStringLiteral("error %1").arg(e.ErrorCode());
    }
    // Server errors such as 1242 leave the session open and "ready"; sequences that break the
    // protocol raise 2027 and close it.
    if (session.Closed()) {
        steps << QStringLiteral("closed");
    } else {
        // "half-way" catches a session that is open but not ready, or that still promises results;
        // no case expects it.
        steps << (session.Status() == msReady && !session.MoreResults() ? QStringLiteral("ready")
                                                                        : QStringLiteral("half-way"));
    }
    return steps.join(QStringLiteral(", "));
}

} // namespace

TEST(SessionSequence, WhatTheSessionMakesOfEachSequence)
{
    const QByteArray col = ColumnDef41("a", mtLong, 11);
    const QByteArray err = ErrorPacket(1242, "#21000Subquery returns more than 1 row");
    struct Case {
        const char* name;
        QByteArray answer;
        const char* trace;
    };
    const QList<Case> cases {
        {"OK", packets({OkPacket(3)}), "ok 3, ready"},
        {"error", packets({err}), "error 1242, ready"},
        {"no rows", packets({Hex("01"), col, EofPacket(), EofPacket()}), "cols 1, rows 0, ready"},
        {"two rows", packets({Hex("01"), col, EofPacket(), Row({"1"}), Row({"2"}), EofPacket()}),
            "cols 1, rows 2, ready"},
        {"two results",
            packets({Hex("01"), col, EofPacket(), Row({"1"}), EofPacket(0, More)}) + Packet(6, OkPacket(0, 0, More))
                + Packet(7, Hex("01")) + Packet(8, col) + Packet(9, EofPacket()) + Packet(10, EofPacket()),
            "cols 1, rows 1, more, ok 0, more, cols 1, rows 0, ready"},
        {"error in place of a row, more promised", packets({Hex("01"), col, EofPacket(0, More), Row({"1"}), err}),
            "cols 1, error 1242, ready"},
        {"error as the further result", packets({OkPacket(1, 0, More)}) + Packet(2, err),
            "ok 1, more, error 1242, ready"},
        {"fewer definitions than announced", packets({Hex("02"), col, EofPacket()}), "error 2027, closed"},
        {"more definitions than announced", packets({Hex("01"), col, col}), "error 2027, closed"},
        {"a row with too many values", packets({Hex("01"), col, EofPacket(), Row({"1", "2"})}),
            "cols 1, error 2027, closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trace(c.answer), QString::fromLatin1(c.trace));
    }
}
