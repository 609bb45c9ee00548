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
QByteArray queryBuffer;

// Codes that leave the link in an unknown state: the session closes.
bool breaksLink(int code)
{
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

bool TMySqlResultSet::Fetch()
{
    return session_.fetchRow(*this);
}

QByteArrayView TMySqlResultSet::Row() const
{
    return session_.net_.GetBuffer();
}

// --- session

TMySqlSession::TMySqlSession()
    : scramble_(mysqlauth::ScrambleLength, '\0')
{
}

TMySqlSession::~TMySqlSession()
{
    Close();
}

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

void TMySqlSession::checkOpen() const
{
    if (closed_)
        throw MakeMyError(cr::ServerGoneError);
}

void TMySqlSession::closeLink()
{
    net_.Close();
    closed_ = true;
    status_ = msReady;
    fields_.clear();
    if (result_)
        result_->eof_ = true;
}

void TMySqlSession::Close()
{
    if (closed_)
        return;
    try {
        net_.NewCommand();
        net_.WriteByte(ComQuit);
        net_.Send();
    } catch (const Exception&) {
        // The server may be gone already; the session ends either way.
    }
    closeLink();
}

void TMySqlSession::Connect(const QByteArray& host, const QByteArray& user, const QByteArray& password,
    const QByteArray& database, int port, quint32 clientFlags)
{
    guarded([&] {
        port_ = port != 0 ? port : (port_ != 0 ? port_ : DefaultPort);
        host_ = host.isEmpty() ? QByteArrayLiteral("localhost") : host;
        serverStatus_ = SERVER_STATUS_AUTOCOMMIT;
        net_.SetTextCoding(charsetName_ == "utf8" ? TextCoding::Utf8 : TextCoding::Ansi);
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
            QString message
                = FormatClientText(cr::ConnHostError, {QString::fromLatin1(host_), QStringLiteral("10061")});
            if (!endpoint->LastError().isEmpty())
                message += u'\n' + endpoint->LastError();
            closeLink();
            throw EMyError(cr::ConnHostError, message);
        }
        closed_ = false;
        try {
            // Everything up to the end of the login is a few hundred bytes.
            net_.SetMaxPayload(TMySqlNet::MaxControlPacket);
            readGreeting();
            clientFlags_ = clientFlags | ClientFixedFlags | CLIENT_CONNECT_WITH_DB;
            if (clientFlags & CLIENT_MULTI_STATEMENTS)
                clientFlags_ |= CLIENT_MULTI_RESULTS;
            // No secure transport: CLIENT_SSL never stays.
            for (quint32 flag : {quint32(CLIENT_COMPRESS), quint32(CLIENT_PROTOCOL_41), quint32(CLIENT_SSL)})
                if (!(serverCapabilities_ & flag) || flag == CLIENT_SSL)
                    clientFlags_ &= ~flag;
            user_ = user;
            sendLogin(user, password, database);
            readLoginReply(password);
            net_.SetMaxPayload(TMySqlNet::MaxAllowedPacket);
            net_.SetCompress((clientFlags_ & CLIENT_COMPRESS) != 0);
            status_ = msReady;
        } catch (...) {
            closeLink();
            throw;
        }
    });
}

void TMySqlSession::readGreeting()
{
    net_.Receive();
    const mysqlmsg::Greeting g = mysqlmsg::ParseGreeting(net_.GetBuffer());
    serverVersion_ = g.serverVersion;
    threadId_ = g.threadId;
    serverCapabilities_ = g.capabilities;
    serverLanguage_ = g.language;
    serverStatus_ = g.status;
    // An old server's 8 bytes fill the start; the rest stays as it was.
    std::copy(g.scramble.begin(), g.scramble.end(), scramble_.begin());
    scrambleComplete_ = g.scrambleComplete();
}

void TMySqlSession::sendLogin(const QByteArray& user, const QByteArray& password, const QByteArray& database)
{
    mysqlmsg::LoginRequest login;
    login.clientFlags = clientFlags_;
    login.maxPacket = protocol41() ? TMySqlNet::MaxAllowedPacket : TMySqlNet::MaxAllowedPacket & 0xFFFF;
    login.charset = charsetName_ == "utf8" ? Utf8CharsetNr : Latin1CharsetNr;
    login.user = user;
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
        if (!password.isEmpty())
            login.auth = mysqlauth::OldScramble(password, scramble_).first(mysqlauth::OldScrambleLength);
    }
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
    if (proof.isEmpty())
        net_.SendEmpty();
    else
        net_.Send();
    net_.Receive();
}

void TMySqlSession::readLoginReply(const QByteArray& password)
{
    net_.Receive();
    const QByteArrayView reply = net_.GetBuffer();
    switch (mysqlmsg::ClassifyLoginReply(reply, serverCapabilities_ & CLIENT_SECURE_CONNECTION)) {
    case mysqlmsg::LoginReplyKind::Ok:
        return;
    case mysqlmsg::LoginReplyKind::AuthSwitch:
        answerAuthSwitch(password);
        return;
    case mysqlmsg::LoginReplyKind::OldPasswordRequest:
        sendAuthAnswer(mysqlauth::OldScramble(password, scramble_));
        return;
    case mysqlmsg::LoginReplyKind::TwoStageRequest:
        sendAuthAnswer(mysqlauth::TwoStageAnswer(password, reply.toByteArray(), scramble_));
        return;
    }
}

void TMySqlSession::answerAuthSwitch(const QByteArray& password)
{
    const mysqlmsg::AuthSwitchRequest request = mysqlmsg::ParseAuthSwitchRequest(net_.GetBuffer());
    if (request.method != NativePasswordMethod)
        throw EMyError(cr::AuthPluginCannotLoad,
            FormatClientText(cr::AuthPluginCannotLoad, {DecodeText(request.method, net_.GetTextCoding())}));
    if (request.data.size() < mysqlauth::ScrambleLength)
        throw MakeMyError(cr::MalformedPacket);
    scramble_ = request.data.first(mysqlauth::ScrambleLength);
    scrambleComplete_ = true;
    sendAuthAnswer(password.isEmpty() ? QByteArray() : mysqlauth::NativeProof(password, scramble_));
    if (mysqlmsg::ClassifyLoginReply(net_.GetBuffer(), true) != mysqlmsg::LoginReplyKind::Ok)
        throw MakeMyError(cr::MalformedPacket,
            QStringLiteral("The server asked a second time to switch the authentication method; one switch is "
                           "all a login takes."));
}

// --- commands

void TMySqlSession::Query(const QString& sql, TextCoding coding)
{
    guarded([&] {
        checkOpen();
        QMutexLocker lock(&queryBufferLock);
        if (status_ != msReady)
            throw MakeMyError(cr::CommandsOutOfSync);
        errorNumber_ = 0;
        errorText_.clear();
        info_.clear();
        affectedRows_ = 0;
        result_.reset();
        fields_.clear();
        fieldCount_ = 0;

        qsizetype size = 0;
        if (coding == TextCoding::Utf8) {
            QStringEncoder encoder(QStringEncoder::Utf8);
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
        localFileNames_ = LocalInfileNames(bytes);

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
        return readResponse();
    });
}

quint64 TMySqlSession::NextResult()
{
    return guarded([&] {
        checkOpen();
        if (status_ != msReady)
            throw MakeMyError(cr::CommandsOutOfSync, QStringLiteral("mysql.status = %1").arg(int(status_)));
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
        if (!breaksLink(e.ErrorCode()))
            endCommand();
        throw;
    }
}

// The server's error ends the command: no row, result or further result of
// it follows, whatever the last end packet promised.
void TMySqlSession::endCommand()
{
    serverStatus_ &= ~SERVER_MORE_RESULTS_EXISTS;
    status_ = msReady;
    fields_.clear();
    if (result_)
        result_->eof_ = true;
}

// One loop for every answer of the command, requests for local files
// included: however many a server sends, the stack stays as it is. After a
// refused (or second) request the command is read to its end, its results
// discarded, and only then the refusal raised, so the session is in step.
quint64 TMySqlSession::readResponse()
{
    std::exception_ptr refusal;
    int fileRequests = 0;
    for (;;) {
        serverStatus_ = SERVER_STATUS_AUTOCOMMIT;
        net_.SetMaxPayload(TMySqlNet::MaxControlPacket);
        try {
            receive();
        } catch (const EMyError& e) {
            net_.SetMaxPayload(TMySqlNet::MaxAllowedPacket);
            if (refusal && !breaksLink(e.ErrorCode()))
                std::rethrow_exception(refusal);
            throw;
        }
        net_.SetMaxPayload(TMySqlNet::MaxAllowedPacket);
        const QByteArrayView packet = net_.GetBuffer();
        const mysqlmsg::ResponseKind kind = mysqlmsg::ClassifyResponse(packet);
        if (kind == mysqlmsg::ResponseKind::LocalInfile) {
            const QByteArray fileName = mysqlmsg::ParseLocalInfileRequest(packet).fileName;
            std::exception_ptr failure = ++fileRequests > 1 || refusal
                ? refuseLocalFile(
                    fileName, QStringLiteral("\nThe server asked for the file '%1' after the statement's one file."))
                : answerLocalFile(fileName);
            if (!refusal)
                refusal = failure;
            continue;
        }
        if (kind == mysqlmsg::ResponseKind::Ok) {
            takeOk(mysqlmsg::ParseOk(packet, protocol41(), serverCapabilities_ & CLIENT_TRANSACTIONS));
            if (!refusal)
                return 0;
        } else {
            if (!(serverStatus_ & SERVER_STATUS_AUTOCOMMIT))
                serverStatus_ |= SERVER_STATUS_IN_TRANS;
            const mysqlmsg::ResultHeader header = mysqlmsg::ParseResultHeader(packet);
            extraInfo_ = header.extra;
            readFields(header.columnCount);
            fieldCount_ = header.columnCount;
            status_ = msGetResult;
            warningCount_ = 0;
            if (!refusal)
                return fieldCount_;
            drain();
            status_ = msReady;
            fields_.clear();
        }
        if (!MoreResults())
            std::rethrow_exception(refusal);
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
    if (!localFileNames_.contains(name))
        return refuseLocalFile(
            name, QStringLiteral("\nThe server asked for the file '%1', which the statement sent does not name."));
    localFileNames_.clear(); // one file per statement
    const QString path = DecodeText(name, net_.GetTextCoding());

    net_.Clear();
    QFile file(path);
    QString failure;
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
    net_.SendEmpty();
    if (failure.isEmpty())
        return nullptr;
    return std::make_exception_ptr(EFOpenError(QString::fromLatin1(msg::FOpenError).arg(path, failure)));
}

void TMySqlSession::readFields(quint64 count)
{
    fields_.clear();
    const bool longFlag = serverCapabilities_ & CLIENT_LONG_FLAG;
    for (;;) {
        receive();
        const QByteArrayView packet = net_.GetBuffer();
        if (mysqlmsg::IsEof(packet)) {
            takeEof(mysqlmsg::ParseEof(packet));
            break;
        }
        // Definitions are held only as far as the count announced.
        if (quint64(fields_.size()) >= count)
            throw MakeMyError(cr::MalformedPacket,
                QStringLiteral("The server sent more column definitions than the %1 it announced.").arg(count));
        fields_.append(protocol41() ? mysqlmsg::ParseColumnDefinition41(packet)
                                    : mysqlmsg::ParseColumnDefinitionPre41(packet, longFlag));
    }
    if (quint64(fields_.size()) != count)
        throw MakeMyError(cr::MalformedPacket);
}

void TMySqlSession::takeEof(const mysqlmsg::EofPacket& eof)
{
    if (eof.has41) {
        warningCount_ = eof.warnings;
        serverStatus_ = eof.status;
    }
}

TMySqlResultSet* TMySqlSession::UseResult()
{
    return guarded([&] {
        checkOpen();
        if (status_ != msGetResult)
            throw MakeMyError(cr::CommandsOutOfSync, QStringLiteral("mysql.status = %1").arg(int(status_)));
        result_.reset(new TMySqlResultSet(*this, std::move(fields_)));
        fields_.clear();
        status_ = msUseResult;
        return result_.get();
    });
}

bool TMySqlSession::fetchRow(TMySqlResultSet& result)
{
    return guarded([&] {
        if (result.eof_)
            return false;
        checkOpen();
        try {
            receive();
        } catch (const Exception&) {
            result.eof_ = true;
            status_ = msReady;
            throw;
        }
        const QByteArrayView packet = net_.GetBuffer();
        if (mysqlmsg::IsEof(packet)) {
            takeEof(mysqlmsg::ParseEof(packet));
            result.eof_ = true;
            status_ = msReady;
            return false;
        }
        mysqlmsg::ParseTextRow(packet, result.cells_);
        return true;
    });
}

void TMySqlSession::FreeResult()
{
    guarded([&] {
        const bool pending = status_ == msGetResult || (status_ == msUseResult && result_ && !result_->eof_);
        if (pending && !closed_)
            drain();
        status_ = msReady;
        fields_.clear();
        result_.reset();
    });
}

void TMySqlSession::drain()
{
    bool continuation = false;
    for (;;) {
        TMySqlNet::Skipped s;
        try {
            s = net_.SkipBuffer(DrainChunk, !continuation);
        } catch (const EMyError& e) {
            if (breaksLink(e.ErrorCode()))
                throw;
            endCommand(); // the server ended the result with an error: ignored here
            return;
        }
        if (!continuation && s.firstByte == EofMarker && s.length < EofLimit) {
            takeEof(mysqlmsg::ParseEof(net_.GetBuffer()));
            return;
        }
        continuation = s.length == TMySqlNet::MaxPacketLength;
    }
}

} // namespace velkaro
