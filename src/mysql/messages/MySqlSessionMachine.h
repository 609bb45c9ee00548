#pragma once
// The MySQL session's decisions, apart from its I/O: which message may come
// next, and what the session does with each one.
//
// A TMySqlSessionMachine is a plain value (its state and the few counts a
// decision needs). Next(machine, event) is pure: it returns the machine
// after the event and the one action the session performs. The session
// reads a packet, asks Classify what it is in the current state, parses it
// into its message value, and hands the event to Next; what Next says is
// the only thing that moves the session.
//
// The contract every transition keeps: a step either leaves the machine in
// a state where the session is usable (Ready, or mid-command and in step
// with the server), or in Closed. An event that does not belong to the state
// is a Fault:
//   - a call of the client's at the wrong time (a query while a result is
//     pending) leaves the state as it was: the session stays usable;
//   - a server message that cannot come in the state closes the session:
//     after it the bytes on the link mean nothing.

#include <QByteArrayView>
#include <QtGlobal>

namespace velkaro::mysqlmsg {

enum class SessionState : quint8 {
    Closed,
    AwaitGreeting, // the endpoint is connected; the server speaks first
    AwaitLoginReply, // the login request is out
    AwaitAuthSwitchReply, // the answer to an auth switch is out
    AwaitAuthAnswerReply, // the answer to an old-password or two-stage request is out
    Ready,
    AwaitCommandResult, // a command is out (or a further result is asked for)
    AwaitLocalInfileResult, // the statement's file (or an empty one) is out
    ReadingColumns, // a result header came: its column definitions follow
    ResultPending, // the columns are read, the rows not claimed yet
    ReadingRows, // the rows are claimed (or being drained)
    MoreResults, // the command's result is read; the server has more
};

enum class SessionEvent : quint8 {
    // --- the client
    Open, // the endpoint is connected
    Query, // the client wants to send a command
    Claim, // the client takes the pending result's rows
    Free, // the client lets the rest of the current result go
    NextResult, // the client asks for the command's next result
    ReadResult, // the client reads the answer to the command it sent
    Quit, // the client ends the session
    LinkLost, // the link failed: nothing more can be read or sent
    FileRefused, // the session could not (or would not) send the asked-for file
    // --- the server
    Greeting,
    Ok, // OK of a login or a command
    Err, // an error packet
    Eof, // the end of the column definitions or of the rows
    AuthSwitch,
    OldPasswordRequest,
    TwoStageRequest,
    ResultHeader,
    LocalInfileRequest,
    ColumnDefinition,
    Row,
};

enum class SessionAction : quint8 {
    None, // nothing to do: read on, or the call is done
    Fault, // raise the transition's Fault (the state says whether the session is still usable)
    SendLogin,
    SendAuthSwitchAnswer,
    SendAuthAnswer,
    LoginDone,
    SendQuery,
    CommandOk, // an OK: the command (or this result of it) is done
    ResultReady, // the result's columns are all in
    TakeColumn,
    TakeRow,
    EndOfRows,
    Drain, // read and discard the rest of the current result's rows
    SendLocalFile,
    RefuseLocalFile, // send an empty file; the command ends with the refusal
    ServerError, // raise the server's error
    RaiseRefusal, // the refused command has ended: raise the refusal
    SendQuit,
};

enum class SessionFault : quint8 {
    None,
    CommandsOutOfSync, // 2014
    WrongStateForResult, // 2014 with the state ("mysql.status = N")
    Gone, // 2006: the session is closed
    UnexpectedMessage, // 2027: no such message in this state
    ExtraColumn, // 2027: more column definitions than announced
    MissingColumns, // 2027: the end came before the announced count
    SecondAuthSwitch, // 2027: a login switches its method once
    SecondFileRequest, // 2068: a statement sends one file
};

struct TMySqlSessionMachine {
    SessionState state = SessionState::Closed;
    quint64 announcedColumns = 0;
    quint64 columnsSeen = 0;
    // A file request was refused: the command is read to its end, its
    // results discarded, and then the refusal raised.
    bool refusing = false;
    bool operator==(const TMySqlSessionMachine&) const = default;
};

// What the event carries that a decision needs: the column count of a
// result header, and whether an OK or end packet says more results follow.
struct SessionInput {
    SessionEvent event;
    quint64 columns = 0;
    bool more = false;
};

struct SessionStep {
    TMySqlSessionMachine machine;
    SessionAction action = SessionAction::None;
    SessionFault fault = SessionFault::None;
};

SessionStep NextOther(const TMySqlSessionMachine& machine, const SessionInput& input);

// A row while rows are read is by far the most frequent step: it is decided
// here, inline, and everything else out of line.
inline SessionStep Next(const TMySqlSessionMachine& machine, const SessionInput& input)
{
    if (input.event == SessionEvent::Row && machine.state == SessionState::ReadingRows)
        return {machine, SessionAction::TakeRow};
    return NextOther(machine, input);
}

// What a received payload is in State. An error packet never gets here: the
// packet layer raises it, and the session hands Err over. SecureConnection:
// the server offered CLIENT_SECURE_CONNECTION. A state that awaits no
// message gets Row, which Next refuses there like any other message.
SessionEvent Classify(SessionState state, QByteArrayView payload, bool secureConnection);

// The result states of the session's callers: 1 while a result waits to be
// claimed, 2 while its rows are read, else 0.
int ResultStatus(SessionState state);

const char* StateName(SessionState state);
const char* EventName(SessionEvent event);

} // namespace velkaro::mysqlmsg
