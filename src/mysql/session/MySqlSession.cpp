/*
 * Drives one MySQL client session over a TMySqlNet link: connecting and logging in, sending text
 * queries, reading their answers, column definitions and rows, and draining or freeing results.
 * Public calls run through guarded, which records server error codes and closes the link on codes
 * that leave it unusable. Incoming messages are classified and passed to the state machine through
 * step, and the action step returns chooses what happens next. A TMySqlResultSet shares the
 * session's network buffer, so a row it shows is valid only until the next receive. Requests for
 * local files are answered inside readResponse, and a refusal waits in refusal_ until the command
 * has been read to its end.
 */
#include "mysql/session/MySqlSession.h"

#include "core/Bytes.h"
#include "mysql/messages/MySqlAuth.h"
#include "mysql/messages/MySqlLoadData.h"
#include "mysql/messages/MySqlMessages.h"
#include "mysql/wire/CRVioTcp.h"
#include "mysql/wire/MyError.h"

#include <QFile>
#include <QMutex>
#include <QStringEncoder>

#include <algorithm>
#include <exception>

namespace velkaro {

namespace {

using namespace mysqlproto;

// Local files go to the server in packets of this size.
constexpr qsizetype LocalFileChunk = 8192;

// The COM_QUERY buffer all sessions share; it grows as needed and is never
// shrunk, so a program sending the same statements allocates once.
QMutex queryBufferLock;
// Query holds queryBufferLock from encoding through Send, because the bytes sent are a view into
// this buffer.
QByteArray queryBuffer;

// Codes that leave the link in an unknown state: the session closes.
bool breaksLink(int code)
{
    // Any other code, including a server's own error, leaves the link open so the next command can
    // run.
    switch (code) {
    case cr::ServerLost:
    case cr::ServerGoneError:
    case cr::UnknownError:
    case cr::NetPacketTooLarge:
    case cr::MalformedPacket:
    case cr::AuthPluginCannotLoad:
    case cr::VersionError:
    case er::NetPacketsOutOfOrder:
    case er::NetUncompressError:
        return true;
    default:
        return false;
    }
}

} // namespace

// --- result set

TMySqlResultSet::TMySqlResultSet(TMySqlSession& session, QList<TMySqlFieldInfo> fields)
    : session_(session)
    , fields_(std::move(fields))
    , cells_(fields_.size())
{
}

// The session holds the link and reads the row. The result set keeps only its cells and its end
// flag.
bool TMySqlResultSet::Fetch()
{
    return session_.fetchRow(*this);
}

QByteArrayView TMySqlResultSet::Row() const
{
    // The row is the session's receive buffer itself, so receiving the next packet replaces it.
    return session_.net_.GetBuffer();
}

// --- session

using mysqlmsg::SessionAction;
using mysqlmsg::SessionEvent;
using mysqlmsg::SessionFault;
using mysqlmsg::SessionState;

// The scramble starts zero-filled at full length, so a shorter greeting scramble fills only its
// start.
TMySqlSession::TMySqlSession()
    : scramble_(mysqlauth::ScrambleLength, '\0')
{
}

TMySqlSession::~TMySqlSession()
{
    // Closing here sends a quit message when the state machine calls for one.
    Close();
}

// EMyError records its number and text for the caller, and the link is closed for codes that break
// it. Other Exception types pass through untouched. Anything else leaves the link in an unknown
// state, so the link is closed before rethrowing.
template <class F> auto TMySqlSession::guarded(F f)
{
    try {
        return f();
    } catch (const EMyError& e) {
        errorNumber_ = e.ErrorCode();
        errorText_ = e.Message();
        if (breaksLink(e.ErrorCode()))
            closeLink();
        throw;
    } catch (const Exception&) {
        throw;
    } catch (...) {
        closeLink();
        throw;
    }
}

// Every path throws. If the machine has already moved to closed, the link is dropped first so
// nothing reads from it afterwards.
void TMySqlSession::fail(SessionFault fault, SessionEvent event, SessionState state)
{
    if (Closed())
        closeLink();
    switch (fault) {
    case SessionFault::None:
    case SessionFault::CommandsOutOfSync:
        throw MakeMyError(cr::CommandsOutOfSync);
    case SessionFault::WrongStateForResult:
        // The current status is added to the message to show what the session was doing when a
        // result was asked for.
        throw MakeMyError(cr::CommandsOutOfSync, QStringLiteral("mysql.status = %1").arg(int(Status())));
    case SessionFault::Gone:
        throw MakeMyError(cr::ServerGoneError);
    case SessionFault::ExtraColumn:
        throw MakeMyError(cr::MalformedPacket,
            QStringLiteral("The server sent more column definitions than the %1 it announced.").arg(fieldCount_));
    case SessionFault::MissingColumns:
        throw MakeMyError(cr::MalformedPacket,
            QStringLiteral("The server ended the column definitions after %1 of the %2 it announced.")
                .arg(fields_.size())
                .arg(fieldCount_));
    case SessionFault::SecondAuthSwitch:
        throw MakeMyError(cr::MalformedPacket,
            QStringLiteral("The server asked a second time to switch the authentication method; one switch is "
                           "all a login takes."));
    case SessionFault::SecondFileRequest:
        throw MakeMyError(cr::LoadDataLocalInfileRejected,
            QStringLiteral("The server asked for a file again before the statement's answer; a statement sends one "
                           "file. The session is closed."));
    case SessionFault::UnexpectedMessage:
        break;
    }
    throw MakeMyError(cr::MalformedPacket,
        QStringLiteral("The server sent a message (%1) that has no place in the session's state (%2).")
            .arg(QLatin1String(mysqlmsg::EventName(event)), QLatin1String(mysqlmsg::StateName(state))));
}

void TMySqlSession::checkOpen() const
{
    if (Closed())
        throw MakeMyError(cr::ServerGoneError);
}

// Resets the machine to its initial state. Any open result is marked at its end, so its Fetch
// returns false instead of reading from a closed link.
void TMySqlSession::closeLink()
{
    net_.Close();
    machine_ = {};
    refusal_ = nullptr;
    fields_.clear();
    if (result_)
        result_->eof_ = true;
}

void TMySqlSession::Close()
{
    if (Closed())
        return;
    // The machine decides whether a quit message is due. Either way the link is closed afterwards.
    if (step({SessionEvent::Quit}) == SessionAction::SendQuit) {
        try {
            net_.NewCommand();
            net_.WriteByte(ComQuit);
            net_.Send();
        } catch (const Exception&) {
            // The server may be gone already; the session ends either way.
        }
    }
    closeLink();
}

void TMySqlSession::Connect(const QByteArray& host, const QByteArray& user, const QByteArray& password,
    const QByteArray& database, int port, quint32 clientFlags)
{
    guarded([&] {
        if (!Closed())
            step({SessionEvent::Open}); // a session connects once
        // The port falls back step by step: port 0 with a previous port 3307 keeps 3307, and port
        // 0 with no previous port uses DefaultPort.
        port_ = port != 0 ? port : (port_ != 0 ? port_ : DefaultPort);
        host_ = host.isEmpty() ? QByteArrayLiteral("localhost") : host;
        serverStatus_ = SERVER_STATUS_AUTOCOMMIT;
        net_.SetTextCoding(charsetName_ == "utf8" ? TextCoding::Utf8 : TextCoding::Ansi);
        // Only a protocol value of 0 connects; any other raises before a transport is made.
        if (protocol_ != 0)
            throw MakeMyError(cr::UnknownProtocol);

        std::unique_ptr<TCRVio> vio
            = vioFactory_ ? vioFactory_(host_, port_) : std::make_unique<TCRVioTcp>(host_, port_);
        hostInfo_ = host_ + " via TCP/IP";
        TCRVio* endpoint = vio.get();
        net_.SetVio(std::move(vio));
        endpoint->SetTimeout(connectTimeout_);
        try {
            endpoint->Connect();
        } catch (const Exception&) {
            // The host name goes into the connection error text, with the endpoint's own error on
            // a second line when it has one. The link is closed before raising.
            QString message
                = FormatClientText(cr::ConnHostError, {QString::fromLatin1(host_), QStringLiteral("10061")});
            if (!endpoint->LastError().isEmpty())
                message += u'\n' + endpoint->LastError();
            closeLink();
            throw EMyError(cr::ConnHostError, message);
        }
        // The machine learns of the open only after the transport has connected, so a failed
        // connect leaves it as it was.
        step({SessionEvent::Open});
        try {
            // Everything up to the end of the login is a few hundred bytes.
            net_.SetMaxPayload(TMySqlNet::MaxControlPacket);
            readGreeting();
            // The caller's flags are combined with the fixed ones and connect-with-database.
            // Asking for multiple statements also asks for multiple results.
            clientFlags_ = clientFlags | ClientFixedFlags | CLIENT_CONNECT_WITH_DB;
            if (clientFlags & CLIENT_MULTI_STATEMENTS)
                clientFlags_ |= CLIENT_MULTI_RESULTS;
            // No secure transport: CLIENT_SSL never stays.
            for (quint32 flag : {quint32(CLIENT_COMPRESS), quint32(CLIENT_PROTOCOL_41), quint32(CLIENT_SSL)})
                if (!(serverCapabilities_ & flag) || flag == CLIENT_SSL)
                    clientFlags_ &= ~flag;
            user_ = user;
            sendLogin(user, password, database);
            readLoginReplies(password);
            // The full packet limit and compression apply only after the login, so every login
            // message travels uncompressed within the small limit.
            net_.SetMaxPayload(TMySqlNet::MaxAllowedPacket);
            net_.SetCompress((clientFlags_ & CLIENT_COMPRESS) != 0);
        } catch (...) {
            closeLink();
            throw;
        }
    });
}

void TMySqlSession::readGreeting()
{
    receive();
    const QByteArrayView packet = net_.GetBuffer();
    const SessionEvent event = mysqlmsg::Classify(machine_.state, packet, false);
    const mysqlmsg::Greeting g = mysqlmsg::ParseGreeting(packet);
    serverVersion_ = g.serverVersion;
    threadId_ = g.threadId;
    serverCapabilities_ = g.capabilities;
    serverLanguage_ = g.language;
    serverStatus_ = g.status;
    // An old server's 8 bytes fill the start; the rest stays as it was.
    std::copy(g.scramble.begin(), g.scramble.end(), scramble_.begin());
    scrambleComplete_ = g.scrambleComplete();
    // The greeting is classified before it is parsed, then passed to the machine once its fields
    // are stored.
    step({event}); // the login request follows
}

void TMySqlSession::sendLogin(const QByteArray& user, const QByteArray& password, const QByteArray& database)
{
    mysqlmsg::LoginRequest login;
    login.clientFlags = clientFlags_;
    // Before protocol 4.1, only the low 16 bits of the packet limit are sent.
    login.maxPacket = protocol41() ? TMySqlNet::MaxAllowedPacket : TMySqlNet::MaxAllowedPacket & 0xFFFF;
    login.charset = charsetName_ == "utf8" ? Utf8CharsetNr : Latin1CharsetNr;
    login.user = user;
    // Servers with secure connection get one of three forms. An empty password sends an empty
    // length-prefixed answer. A complete scramble sends the native proof. Otherwise a zero-ended
    // placeholder of OldScrambleLength bytes is sent.
    if (serverCapabilities_ & CLIENT_SECURE_CONNECTION) {
        if (password.isEmpty()) {
            login.authLayout = mysqlmsg::AuthLayout::LengthPrefixed;
        } else if (scrambleComplete_) {
            login.authLayout = mysqlmsg::AuthLayout::LengthPrefixed;
            login.auth = mysqlauth::NativeProof(password, scramble_);
        } else {
            login.authLayout = mysqlmsg::AuthLayout::ZeroEnded;
            login.auth = QByteArray(mysqlauth::OldScrambleLength, 'x');
        }
    } else {
        login.authLayout = mysqlmsg::AuthLayout::ZeroEnded;
        // Servers without secure connection get the old scramble, cut to its fixed length, or
        // nothing for an empty password.
        if (!password.isEmpty())
            login.auth = mysqlauth::OldScramble(password, scramble_).first(mysqlauth::OldScrambleLength);
    }
    // The database is sent, and recorded in database_, only when the server accepts
    // connect-with-database.
    if (serverCapabilities_ & CLIENT_CONNECT_WITH_DB) {
        login.withDatabase = true;
        login.database = database;
        database_ = database;
    }
    net_.Clear();
    net_.WriteBytes(mysqlmsg::Serialize(login));
    net_.Send();
}

void TMySqlSession::sendAuthAnswer(const QByteArray& proof)
{
    net_.Clear();
    net_.WriteBytes(mysqlmsg::Serialize(mysqlmsg::AuthAnswer {proof}));
    // An empty proof goes out as an empty packet.
    if (proof.isEmpty())
        net_.SendEmpty();
    else
        net_.Send();
}

void TMySqlSession::readLoginReplies(const QByteArray& password)
{
    const bool secure = serverCapabilities_ & CLIENT_SECURE_CONNECTION;
    for (;;) {
        receive();
        const QByteArrayView reply = net_.GetBuffer();
        // Each login reply is classified with the secure-connection flag, and the machine's action
        // chooses the answer.
        switch (step({mysqlmsg::Classify(machine_.state, reply, secure)})) {
        case SessionAction::LoginDone:
            return;
        case SessionAction::SendAuthSwitchAnswer:
            answerAuthSwitch(password);
            break;
        case SessionAction::SendAuthAnswer:
            if (reply.size() == 1) // the old-password request is 0xFE alone
                sendAuthAnswer(mysqlauth::OldScramble(password, scramble_));
            else
                sendAuthAnswer(mysqlauth::TwoStageAnswer(password, reply.toByteArray(), scramble_));
            break;
        default:
            // Any other action ends the login with a malformed-packet error that names the current
            // state.
            fail(SessionFault::UnexpectedMessage, SessionEvent::Ok, machine_.state);
        }
    }
}

void TMySqlSession::answerAuthSwitch(const QByteArray& password)
{
    const mysqlmsg::AuthSwitchRequest request = mysqlmsg::ParseAuthSwitchRequest(net_.GetBuffer());
    // Only the native password method can answer a switch. Any other method raises with that
    // method's name.
    if (request.method != NativePasswordMethod)
        throw EMyError(cr::AuthPluginCannotLoad,
            FormatClientText(cr::AuthPluginCannotLoad, {DecodeText(request.method, net_.GetTextCoding())}));
    if (request.data.size() < mysqlauth::ScrambleLength)
        throw MakeMyError(cr::MalformedPacket);
    // The switch supplies a fresh scramble, which counts as complete from here on.
    scramble_ = request.data.first(mysqlauth::ScrambleLength);
    scrambleComplete_ = true;
    sendAuthAnswer(password.isEmpty() ? QByteArray() : mysqlauth::NativeProof(password, scramble_));
}

// --- commands

void TMySqlSession::Query(const QString& sql, TextCoding coding)
{
    guarded([&] {
        checkOpen();
        QMutexLocker lock(&queryBufferLock);
        step({SessionEvent::Query}); // SendQuery
        // Everything from the previous command is cleared, so an error while reading this answer
        // cannot show stale results.
        errorNumber_ = 0;
        errorText_.clear();
        info_.clear();
        affectedRows_ = 0;
        result_.reset();
        fields_.clear();
        fieldCount_ = 0;
        refusal_ = nullptr;

        qsizetype size = 0;
        if (coding == TextCoding::Utf8) {
            QStringEncoder encoder(QStringEncoder::Utf8);
            // requiredSpace is an upper bound. The buffer grows to it if needed, and size takes
            // only the bytes actually written.
            const qsizetype need = encoder.requiredSpace(sql.size());
            if (queryBuffer.size() < need)
                queryBuffer.resize(need);
            size = encoder.appendToBuffer(queryBuffer.data(), sql) - queryBuffer.data();
        } else {
            const QByteArray bytes = EncodeText(sql, coding);
            if (queryBuffer.size() < bytes.size())
                queryBuffer.resize(bytes.size());
            std::copy(bytes.begin(), bytes.end(), queryBuffer.begin());
            size = bytes.size();
        }
        const QByteArrayView bytes(queryBuffer.constData(), size);
        // These names are the only files a local-file request from this statement may get.
        localFileNames_ = LocalInfileNames(bytes);

        // A command timeout of 0 means no timeout.
        net_.GetVio()->SetTimeout(commandTimeout_ == 0 ? NoCommandTimeout : commandTimeout_);
        net_.NewCommand();
        net_.WriteByte(ComQuery);
        net_.WriteOrSendBytes(bytes);
        net_.Send();
    });
}

quint64 TMySqlSession::ReadQueryResult()
{
    return guarded([&] {
        checkOpen();
        step({SessionEvent::ReadResult}); // nothing is read unless a command waits for its answer
        return readResponse();
    });
}

quint64 TMySqlSession::NextResult()
{
    return guarded([&] {
        checkOpen();
        step({SessionEvent::NextResult});
        // Clears the previous result's columns before reading the next answer. affectedRows_ is -1
        // until an OK packet sets it.
        result_.reset();
        fields_.clear();
        fieldCount_ = 0;
        affectedRows_ = -1;
        return readResponse();
    });
}

void TMySqlSession::receive()
{
    try {
        net_.Receive();
    } catch (const EMyError& e) {
        // A server error that leaves the link intact ends the command through serverFailed, which
        // may raise the stored refusal in its place.
        if (!breaksLink(e.ErrorCode()))
            serverFailed();
        throw;
    }
}

// The server's error ends the command (or the login): no row, result or
// further result of it follows, whatever the last end packet promised.
void TMySqlSession::serverFailed()
{
    serverStatus_ &= ~SERVER_MORE_RESULTS_EXISTS;
    fields_.clear();
    if (result_)
        result_->eof_ = true;
    // The machine's action on the error decides whether a held refusal is raised instead of the
    // server's error.
    const SessionAction action = step({SessionEvent::Err});
    if (Closed())
        closeLink();
    if (action == SessionAction::RaiseRefusal)
        raiseRefusal();
}

void TMySqlSession::raiseRefusal()
{
    // Exchanging clears refusal_, so a refusal is raised only once.
    std::exception_ptr refusal = std::exchange(refusal_, nullptr);
    if (!refusal) // the machine refuses only what the session refused first
        refusal = std::make_exception_ptr(MakeMyError(cr::LoadDataLocalInfileRejected));
    std::rethrow_exception(refusal);
}

// One loop for every answer of the command, requests for local files
// included: however many a server sends, the stack stays as it is. After a
// refused (or second) request the command is read to its end, its results
// discarded, and only then the refusal raised, so the session is in step.
quint64 TMySqlSession::readResponse()
{
    const bool transactions = serverCapabilities_ & CLIENT_TRANSACTIONS;
    for (;;) {
        // Status is reset before each packet, so a packet that carries no status does not keep an
        // old more-results flag.
        serverStatus_ = SERVER_STATUS_AUTOCOMMIT;
        // The first packet of an answer is read under the small limit. The full limit is restored
        // on every path.
        net_.SetMaxPayload(TMySqlNet::MaxControlPacket);
        try {
            receive();
        } catch (...) {
            net_.SetMaxPayload(TMySqlNet::MaxAllowedPacket);
            throw;
        }
        net_.SetMaxPayload(TMySqlNet::MaxAllowedPacket);
        const QByteArrayView packet = net_.GetBuffer();
        mysqlmsg::SessionInput input {mysqlmsg::Classify(machine_.state, packet, false)};
        switch (input.event) {
        case SessionEvent::Ok: {
            takeOk(mysqlmsg::ParseOk(packet, protocol41(), transactions));
            input.more = (serverStatus_ & SERVER_MORE_RESULTS_EXISTS) != 0;
            if (step(input) == SessionAction::RaiseRefusal)
                raiseRefusal();
            if (machine_.state != SessionState::AwaitCommandResult)
                return 0; // CommandOk
            continue; // a refused command goes on to its end
        }
        case SessionEvent::LocalInfileRequest: {
            const QByteArray fileName = mysqlmsg::ParseLocalInfileRequest(packet).fileName;
            // A request after the command was refused gets an empty file. The first refusal held
            // is the one raised later.
            if (step(input) == SessionAction::RefuseLocalFile) {
                std::exception_ptr failure = refuseLocalFile(
                    fileName, QStringLiteral("\nThe server asked for the file '%1' after the command was refused."));
                if (!refusal_)
                    refusal_ = failure;
            } else if (std::exception_ptr failure = answerLocalFile(fileName)) {
                refusal_ = failure;
                step({SessionEvent::FileRefused});
            }
            continue;
        }
        default: {
            const mysqlmsg::ResultHeader header = mysqlmsg::ParseResultHeader(packet);
            input.columns = header.columnCount;
            step(input); // the columns follow
            if (!(serverStatus_ & SERVER_STATUS_AUTOCOMMIT))
                serverStatus_ |= SERVER_STATUS_IN_TRANS;
            extraInfo_ = header.extra;
            fieldCount_ = header.columnCount;
            // Column definitions follow the header. A ready result returns its column count, and a
            // result of a refused command is drained and skipped.
            const SessionAction action = readFields();
            warningCount_ = 0;
            if (action == SessionAction::ResultReady)
                return fieldCount_;
            // A refused command's result: discarded.
            fields_.clear();
            if (drain() == SessionAction::RaiseRefusal)
                raiseRefusal();
            continue;
        }
        }
    }
}

void TMySqlSession::takeOk(const mysqlmsg::OkPacket& ok)
{
    affectedRows_ = ok.affectedRows;
    insertId_ = ok.insertId;
    if (ok.hasStatus)
        serverStatus_ = ok.status;
    if (ok.hasWarnings)
        warningCount_ = ok.warnings;
    info_ = ok.info;
}

std::exception_ptr TMySqlSession::refuseLocalFile(QByteArrayView fileName, const QString& reason)
{
    // Nothing is read from disk. An empty packet lets the server finish the command, and the error
    // is returned for later rather than thrown.
    const QString path = DecodeText(fileName, net_.GetTextCoding());
    localFileNames_.clear();
    // Nothing is read from disk: the server gets an empty file.
    net_.Clear();
    net_.SendEmpty();
    return std::make_exception_ptr(
        EMyError(cr::LoadDataLocalInfileRejected, ClientErrorText(cr::LoadDataLocalInfileRejected) + reason.arg(path)));
}

std::exception_ptr TMySqlSession::answerLocalFile(QByteArrayView fileName)
{
    const QByteArray name = fileName.toByteArray();
    // The name has to match, byte for byte, one that the statement sent names.
    if (!localFileNames_.contains(name))
        return refuseLocalFile(
            name, QStringLiteral("\nThe server asked for the file '%1', which the statement sent does not name."));
    localFileNames_.clear(); // one file per statement
    const QString path = DecodeText(name, net_.GetTextCoding());

    net_.Clear();
    QFile file(path);
    QString failure;
    // The file goes in 8192-byte packets. A 20000-byte file is sent as 8192, 8192 and 3616 bytes,
    // then the empty packet.
    if (file.open(QIODevice::ReadOnly)) {
        QByteArray chunk(LocalFileChunk, Qt::Uninitialized);
        for (;;) {
            const qint64 n = file.read(chunk.data(), chunk.size());
            if (n < 0) {
                failure = file.errorString();
                break;
            }
            if (n == 0)
                break;
            net_.WriteBytes(QByteArrayView(chunk.constData(), n));
            net_.Send();
        }
    } else {
        failure = file.errorString();
    }
    // The empty end packet is sent even after a read failure, so the server still answers the
    // command.
    net_.SendEmpty();
    if (failure.isEmpty())
        return nullptr;
    return std::make_exception_ptr(EFOpenError(QString::fromLatin1(msg::FOpenError).arg(path, failure)));
}

SessionAction TMySqlSession::readFields()
{
    fields_.clear();
    // The long-flag capability changes only the pre-4.1 column layout.
    const bool longFlag = serverCapabilities_ & CLIENT_LONG_FLAG;
    for (;;) {
        receive();
        const QByteArrayView packet = net_.GetBuffer();
        const SessionEvent event = mysqlmsg::Classify(machine_.state, packet, false);
        if (event == SessionEvent::Eof) {
            const bool more = takeEof(mysqlmsg::ParseEof(packet));
            return step({event, 0, more});
        }
        step({event}); // TakeColumn
        // Each definition is parsed in the protocol's layout and kept in arrival order.
        fields_.append(protocol41() ? mysqlmsg::ParseColumnDefinition41(packet)
                                    : mysqlmsg::ParseColumnDefinitionPre41(packet, longFlag));
    }
}

bool TMySqlSession::takeEof(const mysqlmsg::EofPacket& eof)
{
    // A pre-4.1 EOF has no status, so the status already held decides whether more results follow.
    if (eof.has41) {
        warningCount_ = eof.warnings;
        serverStatus_ = eof.status;
    }
    return (serverStatus_ & SERVER_MORE_RESULTS_EXISTS) != 0;
}

TMySqlResultSet* TMySqlSession::UseResult()
{
    return guarded([&] {
        checkOpen();
        step({SessionEvent::Claim});
        // The column definitions move into the result set, and fields_ is cleared to a defined
        // empty state.
        result_.reset(new TMySqlResultSet(*this, std::move(fields_)));
        fields_.clear();
        return result_.get();
    });
}

bool TMySqlSession::fetchRow(TMySqlResultSet& result)
{
    return guarded([&] {
        // A result at its end returns false without reading, even on a closed session.
        if (result.eof_)
            return false;
        checkOpen();
        try {
            receive();
        } catch (const Exception&) {
            result.eof_ = true;
            throw;
        }
        const QByteArrayView packet = net_.GetBuffer();
        if (mysqlmsg::IsEof(packet)) {
            const bool more = takeEof(mysqlmsg::ParseEof(packet));
            result.eof_ = true;
            step({SessionEvent::Eof, 0, more}); // EndOfRows
            return false;
        }
        // A row while rows are read leaves the machine as it is (Next's
        // inline path), and a result set that has not reached its end exists
        // only while rows are read: every way out of ReadingRows marks it.
        Q_ASSERT(machine_.state == SessionState::ReadingRows);
        mysqlmsg::ParseTextRow(packet, result.cells_);
        return true;
    });
}

void TMySqlSession::FreeResult()
{
    guarded([&] {
        fields_.clear();
        // A closed session skips the drain. An open one drains only when the machine calls for it.
        if (!Closed() && step({SessionEvent::Free}) == SessionAction::Drain)
            drain(); // a server error in place of the rest ends the command quietly
        result_.reset();
    });
}

SessionAction TMySqlSession::drain()
{
    bool continuation = false;
    for (;;) {
        TMySqlNet::Skipped s;
        try {
            // Rows are skipped in chunks without being kept. Only the start of a new packet is
            // checked for a header.
            s = net_.SkipBuffer(DrainChunk, !continuation);
        } catch (const EMyError& e) {
            if (breaksLink(e.ErrorCode()))
                throw;
            serverStatus_ &= ~SERVER_MORE_RESULTS_EXISTS;
            if (result_)
                result_->eof_ = true;
            return step({SessionEvent::Err});
        }
        // The end marker counts only at the start of a packet and under the length limit, so a
        // long row starting with the same byte is not taken for the end.
        if (!continuation && s.firstByte == EofMarker && s.length < EofLimit) {
            if (result_)
                result_->eof_ = true;
            const bool more = takeEof(mysqlmsg::ParseEof(net_.GetBuffer()));
            return step({SessionEvent::Eof, 0, more});
        }
        // A packet of the maximum length continues in the next one, which is then skipped as part
        // of the same packet.
        continuation = s.length == TMySqlNet::MaxPacketLength;
    }
}

} // namespace velkaro
