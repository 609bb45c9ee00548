// The session's decisions alone, without a socket: sequences of events run
// through the machine, each step traced as "Action State" (or "fault Fault
// State"); the payload classifier per state; and that no event in any
// reachable state leaves the machine half-way.

#include "mysql/messages/MySqlSessionMachine.h"

#include "core/Bytes.h"
#include "mysql/messages/MySqlAuth.h"
#include "mysql/wire/MyError.h"
#include "support/Fixtures.h"
#include "support/Raised.h"
#include "support/ScriptedVio.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

using namespace velkaro;
using mysqlmsg::Classify;
using mysqlmsg::EventName;
using mysqlmsg::Next;
using mysqlmsg::SessionAction;
using mysqlmsg::SessionEvent;
using mysqlmsg::SessionFault;
using mysqlmsg::SessionInput;
using mysqlmsg::SessionState;
using mysqlmsg::SessionStep;
using mysqlmsg::StateName;
using mysqlmsg::TMySqlSessionMachine;
using namespace velkaro::testing;

namespace {

using Ev = SessionEvent;
using St = SessionState;

// Action names in the trace are the enumerator names; "?" covers any value outside the listed
// enumerators.
const char* actionName(SessionAction a)
{
    switch (a) {
    case SessionAction::None:
        return "None";
    case SessionAction::Fault:
        return "Fault";
    case SessionAction::SendLogin:
        return "SendLogin";
    case SessionAction::SendAuthSwitchAnswer:
        return "SendAuthSwitchAnswer";
    case SessionAction::SendAuthAnswer:
        return "SendAuthAnswer";
    case SessionAction::LoginDone:
        return "LoginDone";
    case SessionAction::SendQuery:
        return "SendQuery";
    case SessionAction::CommandOk:
        return "CommandOk";
    case SessionAction::ResultReady:
        return "ResultReady";
    case SessionAction::TakeColumn:
        return "TakeColumn";
    case SessionAction::TakeRow:
        return "TakeRow";
    case SessionAction::EndOfRows:
        return "EndOfRows";
    case SessionAction::Drain:
        return "Drain";
    case SessionAction::SendLocalFile:
        return "SendLocalFile";
    case SessionAction::RefuseLocalFile:
        return "RefuseLocalFile";
    case SessionAction::ServerError:
        return "ServerError";
    case SessionAction::RaiseRefusal:
        return "RaiseRefusal";
    case SessionAction::SendQuit:
        return "SendQuit";
    }
    return "?";
}

// Unlike actions, faults are traced by short names (OutOfSync, WrongState, Unexpected), and the
// expected traces below use those names.
const char* faultName(SessionFault f)
{
    switch (f) {
    case SessionFault::None:
        return "None";
    case SessionFault::CommandsOutOfSync:
        return "OutOfSync";
    case SessionFault::WrongStateForResult:
        return "WrongState";
    case SessionFault::Gone:
        return "Gone";
    case SessionFault::UnexpectedMessage:
        return "Unexpected";
    case SessionFault::ExtraColumn:
        return "ExtraColumn";
    case SessionFault::MissingColumns:
        return "MissingColumns";
    case SessionFault::SecondAuthSwitch:
        return "SecondAuthSwitch";
    case SessionFault::SecondFileRequest:
        return "SecondFileRequest";
    }
    return "?";
}

// Shorthands for the events that carry something.
SessionInput header(quint64 columns)
{
    // A result-header event carrying its announced column count, with the more flag left off.
    return {Ev::ResultHeader, columns};
}
SessionInput more(Ev event)
{
    // The event with the flag set that says further results follow this one.
    return {event, 0, true};
}

// Runs Inputs from Start and traces every step; a fault ends the run.
QString run(const TMySqlSessionMachine& start, const QList<SessionInput>& inputs)
{
    // Next returns the following machine rather than changing m, so each step replaces m with it.
    // The start is copied, so the caller's machine is left untouched.
    TMySqlSessionMachine m = start;
    QStringList steps;
    for (const SessionInput& in : inputs) {
        const SessionStep s = Next(m, in);
        m = s.machine;
        if (s.action == SessionAction::Fault) {
            // A fault line shows the state after the fault. The run stops there, which is why
            // several cases list inputs that never appear in their traces.
            steps << QStringLiteral("fault %1 %2").arg(QLatin1String(faultName(s.fault)), StateName(m.state));
            break;
        }
        steps << QStringLiteral("%1 %2").arg(QLatin1String(actionName(s.action)), StateName(m.state));
    }
    return steps.join(QStringLiteral(", "));
}

TMySqlSessionMachine in(St state)
{
    // A default machine has zero counts and no refusal, so only the state differs from a fresh
    // one.
    TMySqlSessionMachine m;
    m.state = state;
    return m;
}

// Each event appears once; the exhaustive walk below feeds every one of them to every reachable
// machine.
const QList<Ev> AllEvents {Ev::Open, Ev::Query, Ev::Claim, Ev::Free, Ev::NextResult, Ev::ReadResult, Ev::Quit,
    Ev::LinkLost, Ev::FileRefused, Ev::Greeting, Ev::Ok, Ev::Err, Ev::Eof, Ev::AuthSwitch, Ev::OldPasswordRequest,
    Ev::TwoStageRequest, Ev::ResultHeader, Ev::LocalInfileRequest, Ev::ColumnDefinition, Ev::Row};

bool fromServer(Ev e)
{
    // Goes by enum order: every event from Greeting on counts as a server message, except
    // FileRefused, which comes from the client.
    return e >= Ev::Greeting && e != Ev::FileRefused;
}

} // namespace

TEST(SessionMachine, SequencesOfTheLogin)
{
    struct Case {
        const char* name;
        QList<SessionInput> inputs;
        const char* trace;
    };
    // Runs start from the default machine, which is Closed, and Open alone only waits for the
    // greeting. A client call out of place, such as a Query or a second Open, faults OutOfSync and
    // keeps the state, while a server message out of place faults and closes. An auth switch may
    // come only once, each old-password or two-stage request is answered once, and a lost link
    // closes without a fault.
    const QList<Case> cases {
        {"the road", {{Ev::Open}, {Ev::Greeting}, {Ev::Ok}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, LoginDone Ready"},
        {"refused", {{Ev::Open}, {Ev::Greeting}, {Ev::Err}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, ServerError Closed"},
        {"refused before the greeting", {{Ev::Open}, {Ev::Err}}, "None AwaitGreeting, ServerError Closed"},
        {"auth switch", {{Ev::Open}, {Ev::Greeting}, {Ev::AuthSwitch}, {Ev::Ok}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, SendAuthSwitchAnswer AwaitAuthSwitchReply, LoginDone "
            "Ready"},
        {"a second auth switch", {{Ev::Open}, {Ev::Greeting}, {Ev::AuthSwitch}, {Ev::AuthSwitch}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, SendAuthSwitchAnswer AwaitAuthSwitchReply, "
            "fault SecondAuthSwitch Closed"},
        {"refused after the switch", {{Ev::Open}, {Ev::Greeting}, {Ev::AuthSwitch}, {Ev::Err}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, SendAuthSwitchAnswer AwaitAuthSwitchReply, "
            "ServerError Closed"},
        {"old password", {{Ev::Open}, {Ev::Greeting}, {Ev::OldPasswordRequest}, {Ev::Ok}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, SendAuthAnswer AwaitAuthAnswerReply, LoginDone Ready"},
        {"two-stage", {{Ev::Open}, {Ev::Greeting}, {Ev::TwoStageRequest}, {Ev::Ok}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, SendAuthAnswer AwaitAuthAnswerReply, LoginDone Ready"},
        {"an old-password request answered, then another",
            {{Ev::Open}, {Ev::Greeting}, {Ev::OldPasswordRequest}, {Ev::OldPasswordRequest}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, SendAuthAnswer AwaitAuthAnswerReply, "
            "fault Unexpected Closed"},
        {"a switch after the old-password answer",
            {{Ev::Open}, {Ev::Greeting}, {Ev::OldPasswordRequest}, {Ev::AuthSwitch}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, SendAuthAnswer AwaitAuthAnswerReply, "
            "fault Unexpected Closed"},
        {"an old-password request after the switch",
            {{Ev::Open}, {Ev::Greeting}, {Ev::AuthSwitch}, {Ev::OldPasswordRequest}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, SendAuthSwitchAnswer AwaitAuthSwitchReply, "
            "fault Unexpected Closed"},
        {"a result in answer to the login", {{Ev::Open}, {Ev::Greeting}, header(1)},
            "None AwaitGreeting, SendLogin AwaitLoginReply, fault Unexpected Closed"},
        {"a query before the login is done", {{Ev::Open}, {Ev::Greeting}, {Ev::Query}},
            "None AwaitGreeting, SendLogin AwaitLoginReply, fault OutOfSync AwaitLoginReply"},
        {"a second open", {{Ev::Open}, {Ev::Open}}, "None AwaitGreeting, fault OutOfSync AwaitGreeting"},
        {"the link fails in the login", {{Ev::Open}, {Ev::LinkLost}}, "None AwaitGreeting, None Closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run({}, c.inputs), QString::fromLatin1(c.trace));
    }
}

TEST(SessionMachine, SequencesOfACommand)
{
    struct Case {
        const char* name;
        QList<SessionInput> inputs;
        const char* trace;
    };
    // The header's column count is checked against the column definitions until Eof, which reaches
    // ResultPending; Claim then reads the rows, or Free drains them. Eof or Ok with the more flag
    // leads to MoreResults, and NextResult goes back to awaiting a result. A server error ends the
    // command in Ready without closing, so after a row error NextResult faults WrongState despite
    // the more flag on the earlier Eof. ReadResult is accepted only while the answer is awaited,
    // and after Quit every call faults Gone.
    const QList<Case> cases {
        {"OK", {{Ev::Query}, {Ev::Ok}}, "SendQuery AwaitCommandResult, CommandOk Ready"},
        {"error", {{Ev::Query}, {Ev::Err}}, "SendQuery AwaitCommandResult, ServerError Ready"},
        {"a result read to its end",
            {{Ev::Query}, header(2), {Ev::ColumnDefinition}, {Ev::ColumnDefinition}, {Ev::Eof}, {Ev::Claim}, {Ev::Row},
                {Ev::Row}, {Ev::Eof}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, TakeColumn "
            "ReadingColumns, ResultReady ResultPending, None ReadingRows, TakeRow ReadingRows, TakeRow ReadingRows, "
            "EndOfRows Ready"},
        {"more column definitions than announced",
            {{Ev::Query}, header(1), {Ev::ColumnDefinition}, {Ev::ColumnDefinition}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, fault ExtraColumn "
            "Closed"},
        {"fewer column definitions than announced", {{Ev::Query}, header(2), {Ev::ColumnDefinition}, {Ev::Eof}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, fault MissingColumns "
            "Closed"},
        {"a result header of no columns", {{Ev::Query}, header(0)},
            "SendQuery AwaitCommandResult, fault Unexpected Closed"},
        {"an error in place of the column definitions", {{Ev::Query}, header(1), {Ev::Err}, {Ev::Query}},
            "SendQuery AwaitCommandResult, None ReadingColumns, ServerError Ready, SendQuery AwaitCommandResult"},
        {"an error in place of a row, more promised",
            {{Ev::Query}, header(1), {Ev::ColumnDefinition}, more(Ev::Eof), {Ev::Claim}, {Ev::Row}, {Ev::Err},
                {Ev::NextResult}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, ResultReady "
            "ResultPending, None ReadingRows, TakeRow ReadingRows, ServerError Ready, fault WrongState Ready"},
        {"three results",
            {{Ev::Query}, more(Ev::Ok), {Ev::NextResult}, header(1), {Ev::ColumnDefinition}, {Ev::Eof}, {Ev::Claim},
                more(Ev::Eof), {Ev::NextResult}, {Ev::Ok}},
            "SendQuery AwaitCommandResult, CommandOk MoreResults, None AwaitCommandResult, None ReadingColumns, "
            "TakeColumn ReadingColumns, ResultReady ResultPending, None ReadingRows, EndOfRows MoreResults, None "
            "AwaitCommandResult, CommandOk Ready"},
        {"an unread result freed, then the next",
            {{Ev::Query}, header(1), {Ev::ColumnDefinition}, {Ev::Eof}, {Ev::Free}, more(Ev::Eof), {Ev::Free},
                {Ev::NextResult}, {Ev::Err}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, ResultReady "
            "ResultPending, Drain ReadingRows, EndOfRows MoreResults, None MoreResults, None AwaitCommandResult, "
            "ServerError Ready"},
        {"a half-read result freed",
            {{Ev::Query}, header(1), {Ev::ColumnDefinition}, {Ev::Eof}, {Ev::Claim}, {Ev::Row}, {Ev::Free}, {Ev::Eof}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, ResultReady "
            "ResultPending, None ReadingRows, TakeRow ReadingRows, Drain ReadingRows, EndOfRows Ready"},
        {"a query while more results wait",
            {{Ev::Query}, more(Ev::Ok), {Ev::Query}, {Ev::NextResult}, {Ev::Ok}, {Ev::Query}},
            "SendQuery AwaitCommandResult, CommandOk MoreResults, fault OutOfSync MoreResults"},
        {"a query before the answer is read", {{Ev::Query}, {Ev::Query}},
            "SendQuery AwaitCommandResult, fault OutOfSync AwaitCommandResult"},
        {"the answer read", {{Ev::Query}, {Ev::ReadResult}, {Ev::Ok}, {Ev::ReadResult}},
            "SendQuery AwaitCommandResult, None AwaitCommandResult, CommandOk Ready, fault OutOfSync Ready"},
        {"the answer read while a result waits to be claimed",
            {{Ev::Query}, header(1), {Ev::ColumnDefinition}, {Ev::Eof}, {Ev::ReadResult}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, ResultReady "
            "ResultPending, fault OutOfSync ResultPending"},
        {"a query while the result waits to be claimed",
            {{Ev::Query}, header(1), {Ev::ColumnDefinition}, {Ev::Eof}, {Ev::Query}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, ResultReady "
            "ResultPending, fault OutOfSync ResultPending"},
        {"a claim with no result", {{Ev::Query}, {Ev::Ok}, {Ev::Claim}},
            "SendQuery AwaitCommandResult, CommandOk Ready, fault WrongState Ready"},
        {"a claim twice", {{Ev::Query}, header(1), {Ev::ColumnDefinition}, {Ev::Eof}, {Ev::Claim}, {Ev::Claim}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, ResultReady "
            "ResultPending, None ReadingRows, fault WrongState ReadingRows"},
        {"a greeting in answer to a query", {{Ev::Query}, {Ev::Greeting}},
            "SendQuery AwaitCommandResult, fault Unexpected Closed"},
        {"an OK among the column definitions", {{Ev::Query}, header(1), {Ev::Ok}},
            "SendQuery AwaitCommandResult, None ReadingColumns, fault Unexpected Closed"},
        {"an auth switch among the rows",
            {{Ev::Query}, header(1), {Ev::ColumnDefinition}, {Ev::Eof}, {Ev::Claim}, {Ev::AuthSwitch}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, ResultReady "
            "ResultPending, None ReadingRows, fault Unexpected Closed"},
        {"quit in mid-result",
            {{Ev::Query}, header(1), {Ev::ColumnDefinition}, {Ev::Eof}, {Ev::Quit}, {Ev::Query}, {Ev::Quit}},
            "SendQuery AwaitCommandResult, None ReadingColumns, TakeColumn ReadingColumns, ResultReady "
            "ResultPending, SendQuit Closed, fault Gone Closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts in Ready, with zero counts and no refusal.
        EXPECT_EQ(run(in(St::Ready), c.inputs), QString::fromLatin1(c.trace));
    }
}

TEST(SessionMachine, SequencesOfLocalFileRequests)
{
    struct Case {
        const char* name;
        QList<SessionInput> inputs;
        const char* trace;
    };
    // A file is sent once per statement; a second request for the same statement faults
    // SecondFileRequest and closes. FileRefused, accepted only after a request, marks the command
    // as refusing. From then on, a result's columns are taken and its rows drained, an OK with the
    // more flag moves on without NextResult, a later request is refused, and whatever ends the
    // command (OK, Eof or an error) ends it with RaiseRefusal. After more(Ok) and NextResult, the
    // next statement may ask for a file again.
    const QList<Case> cases {
        {"the file sent", {{Ev::Query}, {Ev::LocalInfileRequest}, {Ev::Ok}},
            "SendQuery AwaitCommandResult, SendLocalFile AwaitLocalInfileResult, CommandOk Ready"},
        {"the file sent, the server refuses it", {{Ev::Query}, {Ev::LocalInfileRequest}, {Ev::Err}},
            "SendQuery AwaitCommandResult, SendLocalFile AwaitLocalInfileResult, ServerError Ready"},
        {"a second request for the statement", {{Ev::Query}, {Ev::LocalInfileRequest}, {Ev::LocalInfileRequest}},
            "SendQuery AwaitCommandResult, SendLocalFile AwaitLocalInfileResult, fault SecondFileRequest Closed"},
        {"a second request for a refused statement",
            {{Ev::Query}, {Ev::LocalInfileRequest}, {Ev::FileRefused}, {Ev::LocalInfileRequest}},
            "SendQuery AwaitCommandResult, SendLocalFile AwaitLocalInfileResult, None AwaitLocalInfileResult, "
            "fault SecondFileRequest Closed"},
        {"a refused file, the server answers with a result",
            {{Ev::Query}, {Ev::LocalInfileRequest}, {Ev::FileRefused}, header(1), {Ev::ColumnDefinition}, {Ev::Eof},
                {Ev::Eof}, {Ev::Query}},
            "SendQuery AwaitCommandResult, SendLocalFile AwaitLocalInfileResult, None AwaitLocalInfileResult, None "
            "ReadingColumns, TakeColumn ReadingColumns, Drain ReadingRows, RaiseRefusal Ready, SendQuery "
            "AwaitCommandResult"},
        {"a refused file, more results follow",
            {{Ev::Query}, {Ev::LocalInfileRequest}, {Ev::FileRefused}, more(Ev::Ok), {Ev::LocalInfileRequest},
                {Ev::Ok}},
            "SendQuery AwaitCommandResult, SendLocalFile AwaitLocalInfileResult, None AwaitLocalInfileResult, None "
            "AwaitCommandResult, RefuseLocalFile AwaitLocalInfileResult, RaiseRefusal Ready"},
        {"a refused file, then an error", {{Ev::Query}, {Ev::LocalInfileRequest}, {Ev::FileRefused}, {Ev::Err}},
            "SendQuery AwaitCommandResult, SendLocalFile AwaitLocalInfileResult, None AwaitLocalInfileResult, "
            "RaiseRefusal Ready"},
        {"a refused file, its result's rows end in an error",
            {{Ev::Query}, {Ev::LocalInfileRequest}, {Ev::FileRefused}, header(1), {Ev::ColumnDefinition}, more(Ev::Eof),
                {Ev::Err}},
            "SendQuery AwaitCommandResult, SendLocalFile AwaitLocalInfileResult, None AwaitLocalInfileResult, None "
            "ReadingColumns, TakeColumn ReadingColumns, Drain ReadingRows, RaiseRefusal Ready"},
        {"a file refusal with no request", {{Ev::Query}, {Ev::FileRefused}},
            "SendQuery AwaitCommandResult, fault OutOfSync AwaitCommandResult"},
        {"a further statement's request after the first file",
            {{Ev::Query}, {Ev::LocalInfileRequest}, more(Ev::Ok), {Ev::NextResult}, {Ev::LocalInfileRequest}, {Ev::Ok}},
            "SendQuery AwaitCommandResult, SendLocalFile AwaitLocalInfileResult, CommandOk MoreResults, None "
            "AwaitCommandResult, SendLocalFile AwaitLocalInfileResult, CommandOk Ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(in(St::Ready), c.inputs), QString::fromLatin1(c.trace));
    }
}

// Every event in every state the machine reaches: the machine is usable or
// closed afterwards, never half-way. A call of the client's that does not
// fit changes nothing; a server message that does not fit closes; a closed
// machine stays closed until it is opened again.
TEST(SessionMachine, NoEventLeavesTheMachineHalfWay)
{
    // The reachable machines: a walk over every event from the closed one.
    std::set<std::tuple<int, quint64, quint64, bool>> seen;
    // The walk starts from the default, closed machine and takes from the end of the list, so it
    // goes depth-first; steps that fault are not followed.
    QList<TMySqlSessionMachine> todo {TMySqlSessionMachine {}};
    QList<TMySqlSessionMachine> reachable;
    while (!todo.isEmpty()) {
        const TMySqlSessionMachine m = todo.takeLast();
        if (!seen.insert({int(m.state), m.announcedColumns, m.columnsSeen, m.refusing}).second)
            continue;
        reachable << m;
        // Column counts 0 and 2 and both settings of the more flag are tried. A count of 2 lets a
        // machine stop between its first and last column, and the more flag reaches MoreResults.
        for (Ev e : AllEvents)
            for (quint64 columns : {quint64(0), quint64(2)})
                for (bool more : {false, true}) {
                    const SessionStep s = Next(m, {e, columns, more});
                    if (s.action != SessionAction::Fault)
                        todo << s.machine;
                }
    }
    std::set<int> states;
    for (const TMySqlSessionMachine& m : reachable)
        states.insert(int(m.state));
    // This equals the number of states only when the states run from 0 up to MoreResults.
    EXPECT_EQ(states.size(), size_t(int(St::MoreResults) + 1)) << "every state is reachable";

    for (const TMySqlSessionMachine& m : reachable) {
        for (Ev e : AllEvents) {
            SCOPED_TRACE(QStringLiteral("%1 in %2 (%3 of %4 columns%5)")
                             .arg(EventName(e), StateName(m.state))
                             .arg(m.columnsSeen)
                             .arg(m.announcedColumns)
                             .arg(m.refusing ? ", refusing" : "")
                             .toStdString());
            // Each event is probed with one announced column and the more flag off.
            const SessionStep s = Next(m, {e, 1, false});
            if (s.action == SessionAction::Fault) {
                EXPECT_NE(s.fault, SessionFault::None);
                // A closed machine answers every event that does not fit with Gone.
                if (m.state == St::Closed) {
                    EXPECT_EQ(s.fault, SessionFault::Gone);
                }
                // After a misplaced server message, or any fault while closed, the machine is the
                // default one; after a misplaced client call it is exactly as it was.
                if (fromServer(e) || m.state == St::Closed)
                    EXPECT_EQ(s.machine, TMySqlSessionMachine {}) << "closed";
                else
                    EXPECT_EQ(s.machine, m) << "unchanged";
                continue;
            }
            EXPECT_EQ(s.fault, SessionFault::None);
            // Counts and the refusal belong to a command in progress only.
            const bool commandDone
                = s.machine.state == St::Ready || s.machine.state == St::MoreResults || s.machine.state == St::Closed;
            if (commandDone) {
                EXPECT_FALSE(s.machine.refusing);
                EXPECT_EQ(s.machine.columnsSeen, 0u);
            }
            // A machine closed without a fault, as after Quit or a lost link, is also the default
            // one.
            if (s.machine.state == St::Closed) {
                EXPECT_EQ(s.machine, TMySqlSessionMachine {});
            }
            // A refused command ends with its refusal, never a plain end.
            if (m.refusing
                && (s.action == SessionAction::CommandOk || s.action == SessionAction::ResultReady
                    || s.action == SessionAction::EndOfRows || s.action == SessionAction::ServerError))
                ADD_FAILURE() << "a refused command ended without its refusal: " << actionName(s.action);
        }
    }
}

TEST(SessionMachine, WhatAPayloadIsInEachState)
{
    struct Case {
        const char* name;
        St state;
        QByteArray payload;
        bool secure;
        Ev event;
    };
    // Classify reads a payload by the state it arrives in and, during the login, by whether the
    // server uses secure connection. In AwaitLoginReply, a lone 0xfe is an old-password request
    // only from such a server and an OK from others, 0xfe with a name is an auth switch, and 24
    // bytes not starting with 0 are a two-stage request. After a switch, a lone 0xfe is an
    // old-password request whatever the flag. While Ready, even an OK payload comes out as Row.
    const QList<Case> cases {
        {"greeting", St::AwaitGreeting, Hex("0a 35 00"), true, Ev::Greeting},
        {"login OK", St::AwaitLoginReply, OkPacket(), true, Ev::Ok},
        {"auth switch", St::AwaitLoginReply, QByteArray("\xfemysql_native_password\0", 23), true, Ev::AuthSwitch},
        {"old-password request", St::AwaitLoginReply, Hex("fe"), true, Ev::OldPasswordRequest},
        {"0xFE alone from a server without secure connection", St::AwaitLoginReply, Hex("fe"), false, Ev::Ok},
        {"two-stage request", St::AwaitLoginReply, QByteArray(24, 'a'), true, Ev::TwoStageRequest},
        {"24 bytes of an OK", St::AwaitLoginReply, QByteArray(1, '\0') + QByteArray(23, 'a'), true, Ev::Ok},
        {"after a switch the server speaks 4.1", St::AwaitAuthSwitchReply, Hex("fe"), false, Ev::OldPasswordRequest},
        {"switch after the switch", St::AwaitAuthSwitchReply, QByteArray("\xfex\0", 3), true, Ev::AuthSwitch},
        {"auth answer's OK", St::AwaitAuthAnswerReply, OkPacket(), true, Ev::Ok},
        {"command OK", St::AwaitCommandResult, OkPacket(1), true, Ev::Ok},
        {"file request", St::AwaitCommandResult, Hex("fb") + "/tmp/f", true, Ev::LocalInfileRequest},
        {"result header", St::AwaitCommandResult, Hex("03"), true, Ev::ResultHeader},
        {"result header of 300 columns", St::AwaitCommandResult, Hex("fc 2c 01"), true, Ev::ResultHeader},
        {"file request after a file", St::AwaitLocalInfileResult, Hex("fb") + "x", true, Ev::LocalInfileRequest},
        {"OK after a file", St::AwaitLocalInfileResult, OkPacket(), true, Ev::Ok},
        {"column definition", St::ReadingColumns, ColumnDef41("a", mtLong, 11), true, Ev::ColumnDefinition},
        {"end of the columns", St::ReadingColumns, EofPacket(), true, Ev::Eof},
        {"pre-4.1 end of the columns", St::ReadingColumns, Hex("fe"), true, Ev::Eof},
        {"row", St::ReadingRows, Row({"1"}), true, Ev::Row},
        {"end of the rows", St::ReadingRows, EofPacket(), true, Ev::Eof},
        {"a row whose value starts with an 8-byte length", St::ReadingRows, Hex("fe 00 00 00 00 00 00 00 00"), true,
            Ev::Row},
        {"anything while ready", St::Ready, OkPacket(), true, Ev::Row},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared by name, so a failure prints readable events.
        EXPECT_EQ(EventName(Classify(c.state, c.payload, c.secure)), std::string(EventName(c.event)));
    }
}

// The same rules at the session: a call at the wrong time raises 2014 and
// the session goes on as if it had not been made.
TEST(SessionMachine, AQueryWhileFurtherResultsWaitIsRefusedAndTheSessionGoesOn)
{
    ScriptedSession s;
    s.LoggedIn();
    // The more-results bit in the first OK's status announces the second result.
    constexpr quint16 More = 2 | SERVER_MORE_RESULTS_EXISTS;
    // The peer answers the two-statement query with both OKs at once, at sequence numbers 1 and 2,
    // and expects Select 3 only after that.
    s.peer.Expect(QueryPacket("Select 1; Select 2"))
        .Answer(Packet(1, OkPacket(1, 0, More)) + Packet(2, OkPacket(2)))
        .Expect(QueryPacket("Select 3"))
        .Answer(Packet(1, OkPacket(3)));
    s.session.Query(QStringLiteral("Select 1; Select 2"), TextCoding::Utf8);
    // ReadQueryResult gives 0 for an OK answer, and MoreResults now reports the second result
    // waiting.
    EXPECT_EQ(s.session.ReadQueryResult(), 0u);
    ASSERT_TRUE(s.session.MoreResults());

    // Refused before anything is sent: the session stays open and in MoreResults.
    const EMyError early = Raised([&] { s.session.Query(QStringLiteral("Select 3"), TextCoding::Utf8); });
    EXPECT_EQ(early.ErrorCode(), cr::CommandsOutOfSync);
    EXPECT_FALSE(s.session.Closed());
    EXPECT_EQ(s.session.State(), St::MoreResults);

    // The waiting second OK is read now, with its 2 affected rows.
    EXPECT_EQ(s.session.NextResult(), 0u);
    EXPECT_EQ(s.session.AffectedRows(), 2);
    // No further result remains, so NextResult is out of sync as well.
    EXPECT_EQ(Raised([&] { s.session.NextResult(); }).ErrorCode(), cr::CommandsOutOfSync);
    s.session.Query(QStringLiteral("Select 3"), TextCoding::Utf8);
    EXPECT_EQ(s.session.ReadQueryResult(), 0u);
    EXPECT_EQ(s.session.AffectedRows(), 3);
    EXPECT_EQ(s.session.State(), St::Ready);
    // No command waits for its answer: nothing is read, nothing changes.
    const int receives = s.peer.receives;
    EXPECT_EQ(Raised([&] { s.session.ReadQueryResult(); }).ErrorCode(), cr::CommandsOutOfSync);
    EXPECT_EQ(s.peer.receives, receives);
    EXPECT_EQ(s.session.State(), St::Ready);
    // An empty string means the peer went through the script as written.
    EXPECT_EQ(s.peer.Verify(), QString());
}

// A server message out of place ends the login with 2027 naming it and the
// state, and the session is closed.
TEST(SessionMachine, AnOldPasswordRequestAnsweredAndRepeatedClosesTheSession)
{
    ScriptedSession s;
    // Greeting and login go at sequence numbers 0 and 1. The lone 0xfe at 2 asks for the old
    // password and the answer goes at 3, so the second 0xfe at 4 arrives in AwaitAuthAnswerReply,
    // where it does not fit.
    s.peer.Answer(Packet(0, Greeting41(RoadScramble)))
        .Expect(Packet(1, RoadLogin(mysqlauth::NativeProof(RoadPassword, RoadScramble))))
        .Answer(Packet(2, Hex("fe")))
        .Expect(Packet(3, mysqlauth::OldScramble(RoadPassword, RoadScramble)))
        .Answer(Packet(4, Hex("fe")));
    const EMyError e = Raised([&] { s.Connect(); });
    // The machine's Unexpected fault reaches the caller as MalformedPacket.
    EXPECT_EQ(e.ErrorCode(), cr::MalformedPacket);
    EXPECT_TRUE(e.Message().contains(QStringLiteral("(OldPasswordRequest)"))) << S(e.Message());
    EXPECT_TRUE(e.Message().contains(QStringLiteral("(AwaitAuthAnswerReply)"))) << S(e.Message());
    EXPECT_TRUE(s.session.Closed());
    // Once the session is closed, a query hits the Gone fault and raises ServerGoneError.
    EXPECT_EQ(Raised([&] { s.session.Query(QStringLiteral("Select 1"), TextCoding::Utf8); }).ErrorCode(),
        cr::ServerGoneError);
    EXPECT_EQ(s.peer.Verify(), QString());
}
