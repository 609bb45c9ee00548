/*
 * Decides, as pure functions over a TMySqlSessionMachine value, the session's next state and
 * action for each client call or server message. NextOther first handles the events that count in
 * every state (LinkLost, Quit, Open, anything on a Closed machine), then dispatches by state. The
 * login, commandResult and columns helpers take the multi-state phases, and the to, refuse and
 * broken helpers build the returned SessionStep. Classify turns a payload into an event with the
 * parsers of MySqlMessages, chosen by the current state. The refusing flag carries a refused file
 * request across every result of a command until resultEnded or commandFailed raises it.
 */
#include "mysql/messages/MySqlSessionMachine.h"

#include "mysql/messages/MySqlMessages.h"

namespace velkaro::mysqlmsg {

namespace {

using S = SessionState;
using E = SessionEvent;
using A = SessionAction;
using F = SessionFault;

// The machine is taken by value, so the caller's copy stays untouched; only the state changes, and
// the column counts and the refusing flag travel along as they were.
SessionStep to(TMySqlSessionMachine m, S state, A action)
{
    m.state = state;
    return {m, action};
}

// The client called at the wrong time: nothing changes.
SessionStep refuse(const TMySqlSessionMachine& m, F fault)
{
    // Returns the machine exactly as given, so a client call at the wrong time leaves the session
    // usable.
    return {m, A::Fault, fault};
}

// The server broke the protocol: the session cannot go on.
SessionStep broken(F fault)
{
    // A default machine is Closed, with zero counts and refusing cleared, so the session has to be
    // opened again after this.
    return {TMySqlSessionMachine {}, A::Fault, fault};
}

// Relies on the enum's order: every server event is declared from Greeting on, and every client
// event before it. An event added to the wrong block would switch between refusing the call and
// closing the session.
bool isServerMessage(E e)
{
    return e >= E::Greeting;
}

// The end of one result of a command (an OK, or the end of its rows). While
// a refusal is pending the command is read on to its last result, and only
// then the refusal raised.
SessionStep resultEnded(TMySqlSessionMachine m, bool more, A action)
{
    // The counts are cleared on every path, so the next result header starts from zero whether
    // this result was an OK or the end of rows.
    m.announcedColumns = 0;
    m.columnsSeen = 0;
    if (!m.refusing)
        return to(m, more ? S::MoreResults : S::Ready, action);
    // While refusing, a further result gets None rather than MoreResults, so the session reads on
    // without the client asking. Example with two statements after a refused file: the first end
    // (more true) goes to AwaitCommandResult, and the second (more false) goes to Ready with
    // RaiseRefusal.
    if (more)
        return to(m, S::AwaitCommandResult, A::None);
    m.refusing = false;
    return to(m, S::Ready, A::RaiseRefusal);
}

// A server error ends the command, whatever its last end packet promised.
SessionStep commandFailed(TMySqlSessionMachine m)
{
    // Refusing is read before the reset because m = {} clears it. A refused command that then gets
    // a server error raises the refusal, not the server's error.
    const bool refusing = m.refusing;
    m = {};
    m.state = S::Ready;
    return {m, refusing ? A::RaiseRefusal : A::ServerError};
}

SessionStep login(const TMySqlSessionMachine& m, const SessionInput& in)
{
    switch (in.event) {
    case E::Ok:
        return to(m, S::Ready, A::LoginDone);
    case E::Err:
        // A login error closes the session (the machine is reset to Closed), but it is raised as
        // the server's error, not as a fault.
        return {TMySqlSessionMachine {}, A::ServerError};
    case E::AuthSwitch:
        // This test comes first: after one switch the state is AwaitAuthSwitchReply, so a second
        // switch is reported as SecondAuthSwitch rather than as a plain unexpected message.
        if (m.state == S::AwaitAuthSwitchReply)
            return broken(F::SecondAuthSwitch);
        if (m.state != S::AwaitLoginReply)
            return broken(F::UnexpectedMessage);
        return to(m, S::AwaitAuthSwitchReply, A::SendAuthSwitchAnswer);
    case E::OldPasswordRequest:
    // Both older-server requests are answered once. From AwaitAuthAnswerReply, any further request
    // or switch is UnexpectedMessage.
    case E::TwoStageRequest:
        if (m.state != S::AwaitLoginReply)
            return broken(F::UnexpectedMessage);
        return to(m, S::AwaitAuthAnswerReply, A::SendAuthAnswer);
    default:
        return broken(F::UnexpectedMessage);
    }
}

SessionStep commandResult(TMySqlSessionMachine m, const SessionInput& in)
{
    switch (in.event) {
    case E::Ok:
        return resultEnded(m, in.more, A::CommandOk);
    case E::Err:
        return commandFailed(m);
    case E::ResultHeader:
        // A header that announces zero columns is not a result set, so it closes the session.
        if (in.columns == 0)
            return broken(F::UnexpectedMessage);
        m.announcedColumns = in.columns;
        m.columnsSeen = 0;
        return to(m, S::ReadingColumns, A::None);
    case E::LocalInfileRequest:
        // One file per statement: a server that asks again before the
        // statement's answer would be answered without end, so the session
        // ends there. A later statement of a refused command gets an empty
        // file, and the command ends with the refusal.
        if (m.state == S::AwaitLocalInfileResult)
            return broken(F::SecondFileRequest);
        if (m.refusing)
            return to(m, S::AwaitLocalInfileResult, A::RefuseLocalFile);
        return to(m, S::AwaitLocalInfileResult, A::SendLocalFile);
    // FileRefused is a client event that only marks the command. The state is kept, so the
    // server's reply to the statement is still awaited.
    case E::FileRefused:
        if (m.state != S::AwaitLocalInfileResult)
            return refuse(m, F::CommandsOutOfSync);
        m.refusing = true;
        return to(m, m.state, A::None);
    default:
        // An unexpected server message closes the session, while a client call such as Query only
        // refuses.
        return isServerMessage(in.event) ? broken(F::UnexpectedMessage) : refuse(m, F::CommandsOutOfSync);
    }
}

SessionStep columns(TMySqlSessionMachine m, const SessionInput& in)
{
    switch (in.event) {
    case E::ColumnDefinition:
        // Definitions are held only as far as the count announced.
        if (m.columnsSeen >= m.announcedColumns)
            return broken(F::ExtraColumn);
        ++m.columnsSeen;
        return to(m, S::ReadingColumns, A::TakeColumn);
    case E::Eof:
        // Example: a header of 3 with the end after 2 definitions raises MissingColumns, and a 4th
        // definition before the end raises ExtraColumn above.
        if (m.columnsSeen != m.announcedColumns)
            return broken(F::MissingColumns);
        // A refused command never hands its result to the client: the rows are drained right away.
        if (m.refusing)
            return to(m, S::ReadingRows, A::Drain);
        return to(m, S::ResultPending, A::ResultReady);
    case E::Err:
        return commandFailed(m);
    default:
        return isServerMessage(in.event) ? broken(F::UnexpectedMessage) : refuse(m, F::CommandsOutOfSync);
    }
}

} // namespace

// Next forwards every event here except a Row while rows are read.
SessionStep NextOther(const TMySqlSessionMachine& m, const SessionInput& in)
{
    // Whatever the state: a lost link closes, a quit closes after its packet.
    if (in.event == E::LinkLost)
        return {TMySqlSessionMachine {}, A::None};
    // A closed machine takes Open and Quit only. A repeated Quit is a no-op, so closing twice
    // never faults; any other event raises Gone.
    if (m.state == S::Closed)
        return in.event == E::Open ? to(m, S::AwaitGreeting, A::None)
            : in.event == E::Quit  ? SessionStep {m, A::None}
                                   : refuse(m, F::Gone);
    // The returned machine is already Closed; SendQuit tells the session to send the packet.
    if (in.event == E::Quit)
        return {TMySqlSessionMachine {}, A::SendQuit};
    if (in.event == E::Open)
        return refuse(m, F::CommandsOutOfSync);

    switch (m.state) {
    // Closed returned above; this break only completes the switch.
    case S::Closed:
        break;
    case S::AwaitGreeting:
        if (in.event == E::Greeting)
            return to(m, S::AwaitLoginReply, A::SendLogin);
        if (in.event == E::Err)
            return {TMySqlSessionMachine {}, A::ServerError};
        return isServerMessage(in.event) ? broken(F::UnexpectedMessage) : refuse(m, F::CommandsOutOfSync);
    case S::AwaitLoginReply:
    case S::AwaitAuthAnswerReply:
    case S::AwaitAuthSwitchReply:
        if (!isServerMessage(in.event))
            return refuse(m, F::CommandsOutOfSync);
        return login(m, in);
    case S::Ready:
        switch (in.event) {
        case E::Query:
            return to(m, S::AwaitCommandResult, A::SendQuery);
        // Free with nothing pending is accepted as a no-op.
        case E::Free:
            return {m, A::None};
        case E::Claim:
        case E::NextResult:
            return refuse(m, F::WrongStateForResult);
        default:
            return isServerMessage(in.event) ? broken(F::UnexpectedMessage) : refuse(m, F::CommandsOutOfSync);
        }
    case S::MoreResults:
        switch (in.event) {
        case E::NextResult:
            return to(m, S::AwaitCommandResult, A::None);
        case E::Free:
            return {m, A::None};
        case E::Claim:
            return refuse(m, F::WrongStateForResult);
        default:
            return isServerMessage(in.event) ? broken(F::UnexpectedMessage) : refuse(m, F::CommandsOutOfSync);
        }
    case S::AwaitCommandResult:
    case S::AwaitLocalInfileResult:
        if (in.event == E::Claim || in.event == E::NextResult)
            return refuse(m, F::WrongStateForResult);
        // ReadResult is a no-op in AwaitCommandResult: the session just reads the next packet. In
        // AwaitLocalInfileResult it goes on to commandResult, which refuses it as out of sync.
        if (in.event == E::Free || (in.event == E::ReadResult && m.state == S::AwaitCommandResult))
            return {m, A::None};
        return commandResult(m, in);
    case S::ReadingColumns:
        if (in.event == E::Claim || in.event == E::NextResult)
            return refuse(m, F::WrongStateForResult);
        return columns(m, in);
    case S::ResultPending:
        switch (in.event) {
        case E::Claim:
            // Claim hands the rows to the client and Free drains them instead; both move to
            // ReadingRows.
            return to(m, S::ReadingRows, A::None);
        case E::Free:
            return to(m, S::ReadingRows, A::Drain);
        case E::NextResult:
            return refuse(m, F::WrongStateForResult);
        default:
            return isServerMessage(in.event) ? broken(F::UnexpectedMessage) : refuse(m, F::CommandsOutOfSync);
        }
    case S::ReadingRows:
        switch (in.event) {
        case E::Row:
            return {m, A::TakeRow};
        case E::Eof:
            return resultEnded(m, in.more, A::EndOfRows);
        case E::Err:
            return commandFailed(m);
        case E::Free:
            // Free here keeps the state and asks for the remaining rows to be drained.
            return {m, A::Drain};
        case E::Claim:
        case E::NextResult:
            return refuse(m, F::WrongStateForResult);
        default:
            return isServerMessage(in.event) ? broken(F::UnexpectedMessage) : refuse(m, F::CommandsOutOfSync);
        }
    }
    // Reached only for a state value outside the enum, which is treated as a broken protocol.
    return broken(F::UnexpectedMessage);
}

SessionEvent Classify(SessionState state, QByteArrayView payload, bool secureConnection)
{
    switch (state) {
    // Any payload in this state counts as a greeting; parsing it is left to ParseGreeting.
    case S::AwaitGreeting:
        return E::Greeting;
    case S::AwaitLoginReply:
    case S::AwaitAuthAnswerReply:
    case S::AwaitAuthSwitchReply: {
        // After a switch the server is a 4.1 one whatever it said before.
        const bool secure = secureConnection || state == S::AwaitAuthSwitchReply;
        switch (ClassifyLoginReply(payload, secure)) {
        case LoginReplyKind::Ok:
            return E::Ok;
        case LoginReplyKind::AuthSwitch:
            return E::AuthSwitch;
        case LoginReplyKind::OldPasswordRequest:
            return E::OldPasswordRequest;
        case LoginReplyKind::TwoStageRequest:
            return E::TwoStageRequest;
        }
        // Reached only when ClassifyLoginReply returns a value outside the enum.
        return E::Ok;
    }
    case S::AwaitCommandResult:
    case S::AwaitLocalInfileResult:
        switch (ClassifyResponse(payload)) {
        case ResponseKind::Ok:
            return E::Ok;
        case ResponseKind::LocalInfile:
            return E::LocalInfileRequest;
        case ResponseKind::ResultSet:
            return E::ResultHeader;
        }
        // Reached only when ClassifyResponse returns a value outside the enum.
        return E::ResultHeader;
    case S::ReadingColumns:
        // IsEof separates the end packet (0xFE and shorter than EofLimit) from a definition or a
        // row that starts with the same byte.
        return IsEof(payload) ? E::Eof : E::ColumnDefinition;
    case S::ReadingRows:
        return IsEof(payload) ? E::Eof : E::Row;
    case S::Closed:
    case S::Ready:
    case S::ResultPending:
    case S::MoreResults:
        break;
    }
    // States that await no message get Row, which NextOther then refuses in those states.
    return E::Row;
}

// MoreResults and AwaitCommandResult give 0 even though the server still holds results; the status
// reads 1 again only after NextResult and the next header's columns.
int ResultStatus(SessionState state)
{
    switch (state) {
    case S::ResultPending:
        return 1;
    case S::ReadingRows:
        return 2;
    default:
        return 0;
    }
}

// Returns the enumerator's own spelling, and "?" only for a value outside the enum.
const char* StateName(SessionState state)
{
    switch (state) {
    case S::Closed:
        return "Closed";
    case S::AwaitGreeting:
        return "AwaitGreeting";
    case S::AwaitLoginReply:
        return "AwaitLoginReply";
    case S::AwaitAuthSwitchReply:
        return "AwaitAuthSwitchReply";
    case S::AwaitAuthAnswerReply:
        return "AwaitAuthAnswerReply";
    case S::Ready:
        return "Ready";
    case S::AwaitCommandResult:
        return "AwaitCommandResult";
    case S::AwaitLocalInfileResult:
        return "AwaitLocalInfileResult";
    case S::ReadingColumns:
        return "ReadingColumns";
    case S::ResultPending:
        return "ResultPending";
    case S::ReadingRows:
        return "ReadingRows";
    case S::MoreResults:
        return "MoreResults";
    }
    return "?";
}

// Returns the enumerator's own spelling, and "?" only for a value outside the enum.
const char* EventName(SessionEvent event)
{
    switch (event) {
    case E::Open:
        return "Open";
    case E::Query:
        return "Query";
    case E::Claim:
        return "Claim";
    case E::Free:
        return "Free";
    case E::NextResult:
        return "NextResult";
    case E::ReadResult:
        return "ReadResult";
    case E::Quit:
        return "Quit";
    case E::LinkLost:
        return "LinkLost";
    case E::FileRefused:
        return "FileRefused";
    case E::Greeting:
        return "Greeting";
    case E::Ok:
        return "Ok";
    case E::Err:
        return "Err";
    case E::Eof:
        return "Eof";
    case E::AuthSwitch:
        return "AuthSwitch";
    case E::OldPasswordRequest:
        return "OldPasswordRequest";
    case E::TwoStageRequest:
        return "TwoStageRequest";
    case E::ResultHeader:
        return "ResultHeader";
    case E::LocalInfileRequest:
        return "LocalInfileRequest";
    case E::ColumnDefinition:
        return "ColumnDefinition";
    case E::Row:
        return "Row";
    }
    return "?";
}

} // namespace velkaro::mysqlmsg
