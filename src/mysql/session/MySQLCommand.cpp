/*
 * Runs one SQL text on the connection's current session. Execute sends it and then either keeps
 * the response as a claimed result (pending_, result_ and the session generation at that moment),
 * or reads and drops it along with every further result. Result, Fetch and ReleaseResult all go
 * through ownsSession, so a result from a session the connection has since replaced is forgotten
 * without being touched. Session errors go through the connection's RaiseError, which always
 * throws.
 */
#include "mysql/session/MySQLCommand.h"

#include "core/Exceptions.h"
#include "mysql/components/MySQLOptions.h"
#include "mysql/components/UniSqlText.h"
#include "mysql/session/MySQLConnection.h"
#include "mysql/wire/MyError.h"

namespace velkaro {

TMySQLCommand::TMySQLCommand(TMySQLConnection* connection)
    : connection_(connection)
{
}

TMySQLCommand::~TMySQLCommand()
{
    if (!ownsSession())
        return;
    // ReleaseResult can raise, and an exception leaving a destructor would end the program.
    try {
        ReleaseResult();
    } catch (const Exception&) {
        // Going away: the next command on the session finds it ready or
        // the connection closed.
    }
}

bool TMySQLCommand::SetProp(int prop, const Variant& value)
{
    if (prop != prop::CommandTimeout)
        return false;
    commandTimeout_ = value.ToInt();
    return true;
}

bool TMySQLCommand::GetProp(int prop, Variant& value) const
{
    if (prop != prop::CommandTimeout)
        return false;
    value = Variant(commandTimeout_);
    return true;
}

void TMySQLCommand::SetSQL(const QStringList& sql)
{
    finalSql_ = UniSqlFinalText(sql);
}

TMySqlSession& TMySQLCommand::session() const
{
    if (connection_ == nullptr)
        throw EDatabaseError(QStringLiteral("Connection is not defined"));
    if (connection_->Session() == nullptr)
        throw MakeMyError(cr::ServerGoneError);
    return *connection_->Session();
}

TMySqlResultSet* TMySQLCommand::Result() const
{
    return ownsSession() ? result_ : nullptr;
}

bool TMySQLCommand::ownsSession() const
{
    // A reconnect bumps the connection's generation, so a result claimed at generation 3 stops
    // being owned once the connection is at 4.
    return pending_ && connection_ != nullptr && connection_->SessionGeneration() == resultGeneration_;
}

void TMySQLCommand::Execute()
{
    // In any other state, such as csExecuted with a claimed result, Execute does nothing.
    if (cursorState_ != csInactive && cursorState_ != csPrepared)
        return;
    const TCursorState before = cursorState_;
    try {
        TMySqlSession& s = session();
        // The old claim is dropped before anything is sent, so a failure leaves none behind.
        result_ = nullptr;
        pending_ = false;
        s.SetCommandTimeout(commandTimeout_);
        cursorState_ = csExecuting;
        s.Query(finalSql_, connection_->Coding());
        const quint64 columns = s.ReadQueryResult();
        rowsAffected_ = s.AffectedRows();
        cursorState_ = columns > 0 ? csExecuted : csInactive;
        // With no columns the claim still stands, so ReleaseResult drains the further results of a
        // multi-statement text.
        if (expectResultSet_) {
            // Claimed, or (no columns) further results may still follow.
            pending_ = true;
            resultGeneration_ = connection_->SessionGeneration();
            if (columns > 0)
                result_ = s.UseResult();
            return;
        }
        // Draining every result leaves the session ready for the next command.
        s.FreeResult();
        while (s.MoreResults()) {
            s.NextResult();
            s.FreeResult();
        }
        cursorState_ = csInactive;
    } catch (const EMyError& e) {
        cursorState_ = before;
        connection_->RaiseError(e);
    } catch (...) {
        cursorState_ = before;
        throw;
    }
}

bool TMySQLCommand::Fetch()
{
    TMySqlResultSet* result = Result();
    if (result == nullptr)
        return false;
    try {
        return result->Fetch();
    } catch (const EMyError& e) {
        connection_->RaiseError(e);
    }
}

void TMySQLCommand::ReleaseResult()
{
    // Read before pending_ is cleared, because ownsSession depends on it.
    const bool own = ownsSession();
    pending_ = false;
    result_ = nullptr;
    cursorState_ = csInactive;
    TMySqlSession* s = connection_ != nullptr ? connection_->Session() : nullptr;
    // A foreign or closed session has nothing sent to it, but the command is released all the
    // same.
    if (!own || s == nullptr || s->Closed())
        return;
    try {
        s->FreeResult();
        while (s->MoreResults()) {
            s->NextResult();
            s->FreeResult();
        }
    } catch (const EMyError& e) {
        connection_->RaiseError(e);
    }
}

} // namespace velkaro
