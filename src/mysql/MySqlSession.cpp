/*
 * Drives one client connection to a MySQL-protocol server: login, text statements, reading results
 * and answering the server's requests for local files. Connect opens the transport, reads the
 * greeting, sends the login and handles any switch of authentication method. Query then sends a
 * COM_QUERY, and ReadQueryResult or NextResult reads the reply as an OK, a column list or a file
 * request. status_ tracks where the session stands: msReady accepts a command, msGetResult waits
 * for UseResult, and msUseResult lets the result set pull rows through fetchRow until the end
 * packet, with FreeResult skipping what is left. Public commands run inside guarded, which records
 * server errors and closes the link when an error leaves the stream in an unknown state.
 */
#include "mysql/MySqlSession.h"

#include "core/Bytes.h"
#include "mysql/CRVioTcp.h"
#include "mysql/MyError.h"
#include "mysql/MySqlAuth.h"

#include <QFile>
#include <QMutex>
#include <QStringEncoder>

#include <algorithm>
#include <exception>

namespace velkaro {

namespace {

// Command bytes that open a request packet; Close sends COM_QUIT and Query sends COM_QUERY.
constexpr quint8 COM_QUIT = 1;
constexpr quint8 COM_QUERY = 3;
// Also opens login replies: followed by more bytes it is a method switch, and alone it asks for
// the old scramble (see readLoginReply).
constexpr quint8 EofByte = 0xFE;
// An end-of-data packet is 0xFE and shorter than this; a longer one is a
// row (or a length-coded 8-byte integer).
constexpr qsizetype EofLimit = 9;
// Local files go to the server in packets of this size.
constexpr qsizetype LocalFileChunk = 8192;

// The only method answerAuthSwitch accepts; any other name fails the login with
// AuthPluginCannotLoad.
const QByteArray NativePasswordMethod = QByteArrayLiteral("mysql_native_password");

// The COM_QUERY buffer all sessions share; it grows as needed and is never
// shrunk, so a program sending the same statements allocates once.
QMutex queryBufferLock;
// Query holds queryBufferLock from encoding until the packet is sent, because localInfileNames and
// the send both read views into this buffer.
QByteArray queryBuffer;

// Codes that leave the link in an unknown state: the session closes.
bool breaksLink(int code)
{
    // For the codes listed here guarded closes the link, while receive and drain rethrow without
    // ending the command; any other error leaves the session usable for the next command.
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

// --- LOAD DATA LOCAL INFILE statements

bool isSpace(char c)
{
    // Anything else ends a run of blanks, so a statement that opens with an SQL comment is not
    // taken for LOAD DATA.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Reads a statement word by word from its start without copying; pos_ only moves forward, and a
// failed Take leaves it after the blanks it skipped.
class StatementWords {
public:
    explicit StatementWords(QByteArrayView text)
        : text_(text)
    {
    }
    void SkipBlanks()
    {
        while (pos_ < text_.size() && isSpace(text_[pos_]))
            ++pos_;
    }
    // The next word, when it is Word (any case) and followed by a blank.
    bool Take(QByteArrayView word)
    {
        SkipBlanks();
        const qsizetype end = pos_ + word.size();
        // The word must be followed by a blank, so LOAD does not match LOADS, and a word at the
        // very end never matches: with the text 'LOAD DATA' (9 bytes), Take("DATA") gets end 9,
        // equal to the size, and fails.
        if (end >= text_.size() || !isSpace(text_[end]))
            return false;
        // In range because end is below the size; the case-insensitive compare also accepts 'load
        // data local infile'.
        if (QByteArrayView(text_.sliced(pos_, word.size())).compare(word, Qt::CaseInsensitive) != 0)
            return false;
        pos_ = end;
        return true;
    }
    // A quoted literal, read with and without backslash escapes.
    bool Literal(QList<QByteArray>& readings)
    {
        SkipBlanks();
        // Only a quote right after the blanks starts a literal; without one, readings stays as it
        // was and the result depends only on what it already held.
        if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"'))
            return false;
        const char quote = text_[pos_];
        QByteArray escaped;
        QByteArray plain;
        // Each flag says whether its reading found the closing quote; an unterminated literal
        // yields no reading.
        bool escapedDone = false;
        bool plainDone = false;
        // Without escapes: up to the first single quote that is not doubled.
        for (qsizetype i = pos_ + 1; i < text_.size(); ++i) {
            // A doubled quote stands for one quote character: 'it''s' reads as it's.
            if (text_[i] == quote) {
                if (i + 1 < text_.size() && text_[i + 1] == quote) {
                    plain.append(quote);
                    ++i;
                    continue;
                }
                plainDone = true;
                break;
            }
            plain.append(text_[i]);
        }
        // Second pass from the same start: a backslash takes the next character, so an escaped
        // quote does not end the literal. For the literal 'a\'b' this reading gives a'b, while the
        // plain pass stops at a\.
        for (qsizetype i = pos_ + 1; i < text_.size(); ++i) {
            const char c = text_[i];
            // A backslash that is the text's last byte falls through and is kept as an ordinary
            // character.
            if (c == '\\' && i + 1 < text_.size()) {
                const char n = text_[++i];
                switch (n) {
                case '0':
                    escaped.append('\0');
                    break;
                case 'b':
                    escaped.append('\b');
                    break;
                case 'n':
                    escaped.append('\n');
                    break;
                case 'r':
                    escaped.append('\r');
                    break;
                case 't':
                    escaped.append('\t');
                    break;
                case 'Z':
                    escaped.append('\x1A');
                    break;
                // \% and \_ keep their backslash; every other escaped character not listed above
                // stands for itself.
                case '%':
                case '_':
                    escaped.append('\\');
                    escaped.append(n);
                    break;
                default:
                    escaped.append(n);
                }
                continue;
            }
            if (c == quote) {
                if (i + 1 < text_.size() && text_[i + 1] == quote) {
                    escaped.append(quote);
                    ++i;
                    continue;
                }
                escapedDone = true;
                break;
            }
            escaped.append(c);
        }
        if (escapedDone)
            readings.append(escaped);
        // The escaped reading comes first; the plain one is added only when it is terminated and
        // differs, so a literal without backslashes gives one name.
        if (plainDone && (!escapedDone || plain != escaped))
            readings.append(plain);
        return !readings.isEmpty();
    }

private:
    // A view of the caller's bytes: in Query those are queryBuffer's, valid while the lock is
    // held.
    QByteArrayView text_;
    qsizetype pos_ = 0;
};

// The file a LOAD DATA [LOW_PRIORITY | CONCURRENT] LOCAL INFILE 'name'
// statement names: the literal's readings with and without backslash
// escapes (the server's SQL mode decides which one it asks for). Empty for
// any other statement.
QList<QByteArray> localInfileNames(QByteArrayView sql)
{
    QList<QByteArray> names;
    StatementWords words(sql);
    // Anything before LOAD, even an SQL comment, leaves the list empty, and answerLocalFile then
    // refuses any file the server asks for.
    if (!words.Take("LOAD") || !words.Take("DATA"))
        return names;
    // At most one priority word is skipped; if both appear, the LOCAL test fails.
    if (!words.Take("LOW_PRIORITY"))
        words.Take("CONCURRENT");
    if (!words.Take("LOCAL") || !words.Take("INFILE"))
        return names;
    // These readings are the only names answerLocalFile will send; LOCAL INFILE with no literal
    // after it yields none.
    words.Literal(names);
    return names;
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
    // Each call reads one row packet into cells_ through the session; false once the end packet or
    // an earlier error has ended the result.
    return session_.fetchRow(*this);
}

QByteArrayView TMySqlResultSet::Row() const
{
    // The row is the session's receive buffer itself, so this view and the cell offsets hold only
    // until the next packet is received.
    return session_.net_.GetBuffer();
}

// --- session

TMySqlSession::TMySqlSession()
    : scramble_(mysqlauth::ScrambleLength, '\0')
{
}

TMySqlSession::~TMySqlSession()
{
    // Close ignores a failed send of COM_QUIT and ends the session either way.
    Close();
}

// Runs a command body and keeps the session's error state. A server error is recorded in
// errorNumber_ and errorText_ and closes the link only for codes breaksLink lists; another
// Exception passes through with the link kept; anything else closes the link. The exception is
// always rethrown, and f's result is passed back.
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
    // Commands call this first, so a closed session fails with ServerGoneError instead of touching
    // a closed transport.
    if (closed_)
        throw MakeMyError(cr::ServerGoneError);
}

// Also marks any open result ended, so a later Fetch returns false at once instead of reading from
// the closed link.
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
    // A second Close, or the destructor after Close, does nothing.
    if (closed_)
        return;
    try {
        // No answer to COM_QUIT is read; the link is closed right after the send.
        net_.NewCommand();
        net_.WriteByte(COM_QUIT);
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
        // A zero port keeps the port of an earlier Connect, else DefaultPort: Connect(..., 0)
        // after Connect(..., 3307) reuses 3307.
        port_ = port != 0 ? port : (port_ != 0 ? port_ : DefaultPort);
        host_ = host.isEmpty() ? QByteArrayLiteral("localhost") : host;
        serverStatus_ = SERVER_STATUS_AUTOCOMMIT;
        // Only the name utf8 selects UTF-8; any other charset name uses Ansi, and sendLogin
        // announces the matching charset number.
        net_.SetTextCoding(charsetName_ == "utf8" ? TextCoding::Utf8 : TextCoding::Ansi);
        // A protocol other than 0 fails before any transport is made.
        if (protocol_ != 0)
            throw MakeMyError(cr::UnknownProtocol);

        std::unique_ptr<TCRVio> vio
            = vioFactory_ ? vioFactory_(host_, port_) : std::make_unique<TCRVioTcp>(host_, port_);
        hostInfo_ = host_ + " via TCP/IP";
        // Kept to reach the transport after ownership moves to net_ on the next line.
        TCRVio* endpoint = vio.get();
        net_.SetVio(std::move(vio));
        endpoint->SetTimeout(connectTimeout_);
        try {
            endpoint->Connect();
        } catch (const Exception&) {
            // Every connect failure becomes ConnHostError naming the host, with the transport's
            // own message on a second line when it has one.
            QString message
                = FormatClientText(cr::ConnHostError, {QString::fromLatin1(host_), QStringLiteral("10061")});
            if (!endpoint->LastError().isEmpty())
                message += u'\n' + endpoint->LastError();
            closeLink();
            throw EMyError(cr::ConnHostError, message);
        }
        // From here on the link counts as open, so a failure further down goes through closeLink.
        closed_ = false;
        try {
            // Everything up to the end of the login is a few hundred bytes.
            net_.SetMaxPayload(TMySqlNet::MaxControlPacket);
            readGreeting();
            // CONNECT_WITH_DB is always asked for, and multiple statements bring multiple results
            // with them; compression and protocol 4.1 then stay only when the server offers them.
            clientFlags_ = clientFlags | ClientFixedFlags | CLIENT_CONNECT_WITH_DB;
            if (clientFlags & CLIENT_MULTI_STATEMENTS)
                clientFlags_ |= CLIENT_MULTI_RESULTS;
            // No secure transport: CLIENT_SSL never stays.
            for (quint32 flag : {quint32(CLIENT_COMPRESS), quint32(CLIENT_PROTOCOL_41), quint32(CLIENT_SSL)})
                if (!(serverCapabilities_ & flag) || flag == CLIENT_SSL)
                    clientFlags_ &= ~flag;
            user_ = user;
            sendLogin(user, password, database);
            // Gets the password because the server's reply may ask for a fresh proof of it.
            readLoginReply(password);
            // The full packet limit and compression apply only after the login, whose packets
            // travel uncompressed.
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
    // The protocol version, server version, thread id and first scramble part are required; a
    // greeting too short for them throws MalformedPacket.
    net_.Receive();
    ByteReader r(net_.GetBuffer());
    try {
        const quint8 protocol = r.U8();
        if (protocol != ProtocolVersion)
            throw MakeMyError(cr::VersionError);
        serverVersion_ = r.ZeroEnded().toByteArray();
        threadId_ = r.U32();
        // Only the first part is known yet; scrambleComplete_ turns true only when the greeting
        // carries the rest.
        r.CopyTo(scramble_.data(), mysqlauth::OldScrambleLength);
        scrambleComplete_ = false;
        r.Skip(1); // filler
    } catch (const EByteReadError&) {
        throw MakeMyError(cr::MalformedPacket);
    }
    // Past the first scramble part every field is optional: a short greeting
    // comes from an old server.
    const qsizetype p = r.Position() - 1;
    // p is the filler byte's position: capabilities follow at p+1, the language at p+3 and the
    // status at p+4, and the scramble's rest fills p+19 to p+30, hence the test length >= p+31.
    const qsizetype length = net_.GetLength();
    // Reset so a greeting without the field leaves no flags from an earlier connection.
    serverCapabilities_ = 0;
    if (length > p + 2)
        serverCapabilities_ = r.U16();
    if (length >= p + 18) {
        serverLanguage_ = r.U8();
        serverStatus_ = r.U16();
    }
    // The rest of the scramble: 12 bytes from p + 19 (the upper capability
    // flags, the scramble length and reserved bytes come before).
    if (length >= p + 31) {
        r.Seek(p + 19);
        r.CopyTo(
            scramble_.data() + mysqlauth::OldScrambleLength, mysqlauth::ScrambleLength - mysqlauth::OldScrambleLength);
        scrambleComplete_ = true;
    }
}

void TMySqlSession::sendLogin(const QByteArray& user, const QByteArray& password, const QByteArray& database)
{
    net_.Clear();
    // 4.1 servers get 32-bit flags, the packet limit, a charset byte and 23 zero bytes; older
    // servers get 16-bit flags and a 24-bit limit.
    if (protocol41()) {
        net_.WriteInt32(clientFlags_);
        net_.WriteInt32(TMySqlNet::MaxAllowedPacket);
        net_.WriteByte(charsetName_ == "utf8" ? Utf8CharsetNr : Latin1CharsetNr);
        net_.Fill(0, 23);
    } else {
        net_.WriteInt16(quint16(clientFlags_));
        net_.WriteInt24(TMySqlNet::MaxAllowedPacket & 0xFFFF);
    }
    net_.WriteString(user);
    // With secure connection an empty password is a single 0 byte, and a full scramble gives a
    // length byte and the native proof.
    if (serverCapabilities_ & CLIENT_SECURE_CONNECTION) {
        if (password.isEmpty()) {
            net_.WriteByte(0);
        } else if (scrambleComplete_) {
            net_.WriteByte(quint8(mysqlauth::ScrambleLength));
            net_.WriteBytes(mysqlauth::NativeProof(password, scramble_));
        } else {
            net_.Fill('x', mysqlauth::OldScrambleLength);
            net_.WriteByte(0);
        }
    } else if (password.isEmpty()) {
        net_.WriteByte(0);
    } else {
        // Older servers get the old scramble of the password.
        net_.WriteBytes(mysqlauth::OldScramble(password, scramble_));
    }
    // The database goes only to servers offering CONNECT_WITH_DB, and database_ is set only then.
    if (serverCapabilities_ & CLIENT_CONNECT_WITH_DB) {
        net_.WriteString(database);
        database_ = database;
    }
    net_.Send();
}

void TMySqlSession::readLoginReply(const QByteArray& password)
{
    // Reads the server's first answer to the login; each case below that replies reads one more
    // packet, and any other reply ends the login here.
    net_.Receive();
    const QByteArrayView reply = net_.GetBuffer();
    // Tested before the capability check, so a method switch is followed whatever the server
    // announced.
    if (!reply.isEmpty() && quint8(reply[0]) == EofByte && reply.size() > 1) {
        answerAuthSwitch(password);
        return;
    }
    // Without secure connection the old scramble already went in the login, so the reply is the
    // final answer.
    if (!(serverCapabilities_ & CLIENT_SECURE_CONNECTION))
        return;
    // A lone 0xFE asks for the old scramble of the same password, sent as its own packet.
    if (reply.size() == 1 && quint8(reply[0]) == EofByte) {
        net_.Clear();
        net_.WriteBytes(mysqlauth::OldScramble(password, scramble_));
        net_.Send();
        net_.Receive();
        return;
    }
    // A 24-byte reply not starting with 0 feeds the two-stage answer; it is copied first because
    // reply views net_'s buffer and Clear follows.
    if (reply.size() == 24 && reply[0] != 0) {
        const QByteArray r = reply.toByteArray();
        net_.Clear();
        net_.WriteBytes(mysqlauth::TwoStageAnswer(password, r, scramble_));
        net_.Send();
        net_.Receive();
    }
}

// A newer server names the method it wants: 0xFE, the method's name and a 0
// byte, then the method's data (for the native method a fresh 20-byte
// scramble, usually followed by a 0 byte).
void TMySqlSession::answerAuthSwitch(const QByteArray& password)
{
    // Position 1 skips the 0xFE.
    net_.SetPosition(1);
    const QByteArray method = net_.ReadString().toByteArray();
    if (method != NativePasswordMethod)
        throw EMyError(cr::AuthPluginCannotLoad,
            FormatClientText(cr::AuthPluginCannotLoad, {DecodeText(method, net_.GetTextCoding())}));
    // The method's data starts after the name's 0 byte; bytes past ScrambleLength, such as a
    // trailing 0, are ignored.
    const QByteArrayView data = net_.GetBuffer().sliced(net_.GetPosition());
    if (data.size() < mysqlauth::ScrambleLength)
        throw MakeMyError(cr::MalformedPacket);
    scramble_ = data.first(mysqlauth::ScrambleLength).toByteArray();
    scrambleComplete_ = true;
    // An empty password is answered by an empty packet, through SendEmpty.
    const QByteArray proof = password.isEmpty() ? QByteArray() : mysqlauth::NativeProof(password, scramble_);
    net_.Clear();
    net_.WriteBytes(proof);
    if (proof.isEmpty())
        net_.SendEmpty();
    else
        net_.Send();
    net_.Receive();
    const QByteArrayView reply = net_.GetBuffer();
    // Any reply starting with 0xFE after the switch fails the login with MalformedPacket.
    if (!reply.isEmpty() && quint8(reply[0]) == EofByte)
        throw MakeMyError(cr::MalformedPacket,
            QStringLiteral("The server asked a second time to switch the authentication method; one switch is "
                           "all a login takes."));
}

// --- commands

void TMySqlSession::Query(const QString& sql, TextCoding coding)
{
    // Sends a statement without reading its reply; ReadQueryResult reads it.
    guarded([&] {
        checkOpen();
        QMutexLocker lock(&queryBufferLock);
        // Tested under the lock, so a session still reading rows or waiting for UseResult cannot
        // send a new command.
        if (status_ != msReady)
            throw MakeMyError(cr::CommandsOutOfSync);
        // The previous command's results are cleared before sending, so a failure below leaves no
        // stale counts.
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
            // requiredSpace gives the largest possible UTF-8 size, so the buffer may be longer
            // than needed; only the first size bytes are sent.
            const qsizetype need = encoder.requiredSpace(sql.size());
            if (queryBuffer.size() < need)
                queryBuffer.resize(need);
            size = encoder.appendToBuffer(queryBuffer.data(), sql) - queryBuffer.data();
        } else {
            // Other codings encode to a temporary first; the buffer grows to the largest statement
            // seen so far.
            const QByteArray bytes = EncodeText(sql, coding);
            if (queryBuffer.size() < bytes.size())
                queryBuffer.resize(bytes.size());
            std::copy(bytes.begin(), bytes.end(), queryBuffer.begin());
            size = bytes.size();
        }
        const QByteArrayView bytes(queryBuffer.constData(), size);
        // The names recorded here are the only files answerLocalFile will send for this command.
        localFileNames_ = localInfileNames(bytes);

        // A commandTimeout_ of 0 becomes NoCommandTimeout; this also replaces the connect timeout
        // Connect set on the transport.
        net_.GetVio()->SetTimeout(commandTimeout_ == 0 ? NoCommandTimeout : commandTimeout_);
        net_.NewCommand();
        net_.WriteByte(COM_QUERY);
        net_.WriteOrSendBytes(bytes);
        net_.Send();
    });
}

quint64 TMySqlSession::ReadQueryResult()
{
    // Returns the column count of the first result, or 0 for an OK.
    return guarded([&] {
        checkOpen();
        return readResponse();
    });
}

quint64 TMySqlSession::NextResult()
{
    // Reads the next result of a multi-statement command; the previous result must have been read
    // to its end or freed, or status_ fails the test below.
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
    // A server error that keeps the link still ends the command, so status_ returns to msReady; a
    // link-breaking one is left for guarded to close.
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
    // Without this flag no further result is waited for.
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
    // The first failure of a file request, held until the command's last result has been read.
    std::exception_ptr refusal;
    int fileRequests = 0;
    for (;;) {
        // Reset before each packet: OK and end packets overwrite it, and this keeps an earlier
        // result's flags from carrying over to one that reads neither.
        serverStatus_ = SERVER_STATUS_AUTOCOMMIT;
        // The first packet of a reply is held to MaxControlPacket; the limit goes back to
        // MaxAllowedPacket whether it arrives or fails.
        net_.SetMaxPayload(TMySqlNet::MaxControlPacket);
        try {
            receive();
        } catch (const EMyError& e) {
            net_.SetMaxPayload(TMySqlNet::MaxAllowedPacket);
            // With a refusal pending, a server error that keeps the link is replaced by the
            // refusal; a link-breaking error is raised as it is.
            if (refusal && !breaksLink(e.ErrorCode()))
                std::rethrow_exception(refusal);
            throw;
        }
        net_.SetMaxPayload(TMySqlNet::MaxAllowedPacket);
        const qint64 count = net_.ReadFieldLength();
        // A NULL length as the first item is the server asking for a local file, whose name
        // follows.
        if (count == TMySqlNet::NullLength) {
            const QByteArrayView fileName = net_.ReadString();
            // Only the first request of a command is answered: with two requests, fileRequests
            // reaches 2 on the second, which is refused with an empty file even after the first
            // was sent.
            std::exception_ptr failure = ++fileRequests > 1 || refusal
                ? refuseLocalFile(
                    fileName, QStringLiteral("\nThe server asked for the file '%1' after the statement's one file."))
                : answerLocalFile(fileName);
            if (!refusal)
                refusal = failure;
            continue;
        }
        // 0 columns means an OK packet; with a refusal pending the loop goes on while more results
        // are announced.
        if (count == 0) {
            readOk();
            if (!refusal)
                return 0;
        } else {
            if (!(serverStatus_ & SERVER_STATUS_AUTOCOMMIT))
                serverStatus_ |= SERVER_STATUS_IN_TRANS;
            // Read only when the header packet holds more than the count.
            extraInfo_ = net_.Remaining() > 0 ? net_.ReadFieldLength() : 0;
            readFields(quint64(count));
            fieldCount_ = quint64(count);
            status_ = msGetResult;
            warningCount_ = 0;
            if (!refusal)
                return fieldCount_;
            // With a refusal pending the result's rows are skipped unread and the loop moves on.
            drain();
            status_ = msReady;
            fields_.clear();
        }
        // Reached only with a refusal pending; once no result remains it is raised with the
        // session back at msReady.
        if (!MoreResults())
            std::rethrow_exception(refusal);
    }
}

void TMySqlSession::readOk()
{
    // ReadFieldLength in readResponse already took the 0 byte; affected rows and insert id follow
    // as length-coded integers.
    affectedRows_ = net_.ReadFieldLength();
    insertId_ = quint64(net_.ReadFieldLength());
    // Status comes with 4.1 or transaction support, warnings only with 4.1; the info text is
    // optional.
    if (protocol41() || (serverCapabilities_ & CLIENT_TRANSACTIONS))
        serverStatus_ = net_.ReadUInt16();
    if (protocol41())
        warningCount_ = net_.ReadUInt16();
    // The info text is length-coded, as servers have always sent it.
    info_.clear();
    if (net_.Remaining() > 0)
        info_ = net_.ReadFieldString().toByteArray();
}

std::exception_ptr TMySqlSession::refuseLocalFile(QByteArrayView fileName, const QString& reason)
{
    // Decoded before Clear, since fileName views net_'s buffer.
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
    // Copied because the buffer fileName views is reused by the packets sent below.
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
            // A read error stops the file there; the part already sent stays sent.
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
    // Sent after a failure too, so the server ends the statement and readResponse raises the
    // failure after reading the command to its end.
    net_.SendEmpty();
    if (failure.isEmpty())
        return nullptr;
    // Returned rather than thrown, for the same reason.
    return std::make_exception_ptr(EFOpenError(QString::fromLatin1(msg::FOpenError).arg(path, failure)));
}

void TMySqlSession::readFields(quint64 count)
{
    fields_.clear();
    for (;;) {
        receive();
        const QByteArrayView packet = net_.GetBuffer();
        // A packet starting with 0xFE but EofLimit bytes or longer is a definition, not the end.
        if (!packet.isEmpty() && quint8(packet[0]) == EofByte && packet.size() < EofLimit) {
            takeEof();
            break;
        }
        // Definitions are held only as far as the count announced.
        if (quint64(fields_.size()) >= count)
            throw MakeMyError(cr::MalformedPacket,
                QStringLiteral("The server sent more column definitions than the %1 it announced.").arg(count));
        TMySqlFieldInfo f;
        if (protocol41()) {
            net_.ReadFieldString(); // catalog
            f.Database = net_.ReadFieldString().toByteArray();
            f.Table = net_.ReadFieldString().toByteArray();
            f.OrgTable = net_.ReadFieldString().toByteArray();
            f.Name = net_.ReadFieldString().toByteArray();
            f.OrgName = net_.ReadFieldString().toByteArray();
            // The fixed-size numbers come as one length-coded string; a block too short throws
            // MalformedPacket instead of reading past it.
            const QByteArrayView fixed = net_.ReadFieldString();
            ByteReader r(fixed);
            try {
                f.CharsetNr = r.U16();
                f.Length = r.U32();
                f.Type = r.U8();
                f.Flags = r.U16();
                f.Scale = r.U8();
            } catch (const EByteReadError&) {
                throw MakeMyError(cr::MalformedPacket);
            }
        } else {
            // Before 4.1 every item is length-coded, the numbers included.
            f.Table = net_.ReadFieldString().toByteArray();
            f.Name = net_.ReadFieldString().toByteArray();
            const QByteArrayView length = net_.ReadFieldString();
            const QByteArrayView type = net_.ReadFieldString();
            const QByteArrayView flags = net_.ReadFieldString();
            const bool longFlag = serverCapabilities_ & CLIENT_LONG_FLAG;
            // Checked up front so the readers below cannot run short: long flags need 2 bytes plus
            // 1 for the scale, short flags 1 plus 1.
            if (length.size() < 3 || type.size() < 1 || flags.size() < (longFlag ? 3 : 2))
                throw MakeMyError(cr::MalformedPacket);
            ByteReader r(length);
            f.Length = r.U24();
            f.Type = quint8(type[0]);
            ByteReader fr(flags);
            f.Flags = longFlag ? fr.U16() : fr.U8();
            f.Scale = fr.U8();
        }
        // NUM_FLAG is added from the type and length.
        if (IsNumericType(f.Type, f.Length))
            f.Flags |= NUM_FLAG;
        fields_.append(std::move(f));
    }
    // Fewer definitions than announced is as malformed as more.
    if (quint64(fields_.size()) != count)
        throw MakeMyError(cr::MalformedPacket);
}

void TMySqlSession::takeEof()
{
    // Only an end packet of at least 5 bytes carries warnings and status after the 0xFE; a shorter
    // one leaves both as they are.
    if (net_.GetLength() >= 5) {
        net_.SetPosition(1);
        warningCount_ = net_.ReadUInt16();
        serverStatus_ = net_.ReadUInt16();
    }
}

TMySqlResultSet* TMySqlSession::UseResult()
{
    // The session owns the result set and resets it on the next Query, NextResult or FreeResult,
    // so the returned pointer is valid only until then.
    return guarded([&] {
        checkOpen();
        if (status_ != msGetResult)
            throw MakeMyError(cr::CommandsOutOfSync, QStringLiteral("mysql.status = %1").arg(int(status_)));
        result_.reset(new TMySqlResultSet(*this, std::move(fields_)));
        // Cleared after the move so fields_ is defined as empty.
        fields_.clear();
        status_ = msUseResult;
        return result_.get();
    });
}

bool TMySqlSession::fetchRow(TMySqlResultSet& result)
{
    return guarded([&] {
        // After the end no read is made, even on a closed link.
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
        if (!packet.isEmpty() && quint8(packet[0]) == EofByte && packet.size() < EofLimit) {
            takeEof();
            result.eof_ = true;
            status_ = msReady;
            return false;
        }
        // Each cell is a length-coded string or NULL: for two columns holding 'ab' and NULL, the
        // lengths are 2 and 0, the second marked null.
        for (TMySqlResultSet::Cell& cell : result.cells_) {
            const qint64 length = net_.ReadFieldLength();
            cell.null = length == TMySqlNet::NullLength;
            cell.offset = net_.GetPosition();
            cell.length = cell.null ? 0 : qsizetype(length);
            if (cell.length > net_.Remaining())
                throw MakeMyError(cr::MalformedPacket);
            net_.SetPosition(cell.offset + cell.length);
        }
        // Leftover bytes mean the row has more values than the result has columns.
        if (net_.Remaining() != 0)
            throw MakeMyError(cr::MalformedPacket);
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
        // Only a packet that starts a row is tested for the end: a row split as a MaxPacketLength
        // packet and a shorter one has its second part skipped untested, even if it starts with
        // 0xFE.
        if (!continuation && s.firstByte == EofByte && s.length < EofLimit) {
            takeEof();
            return;
        }
        continuation = s.length == TMySqlNet::MaxPacketLength;
    }
}

} // namespace velkaro
