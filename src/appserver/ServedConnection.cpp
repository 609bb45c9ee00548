/*
 * Serves one client link on its event loop: bytes read from a non-blocking socket go into a block
 * reader, each whole block is classified, checked against the link's caps and answered by the
 * interpreter or, for DownloadUpdate, straight from the program's file. Replies go into one output
 * buffer written by flush, and a download's bytes follow the buffer in pieces. While anything is
 * being sent the read notifier is off, so one request is answered at a time and onWritable resumes
 * reading. The owner calls CheckDeadlines with the time, and end is the one way out: it closes the
 * socket, calls the ended handler and writes the closing line. Log lines of a link are held to a
 * per-second limit.
 */
#include "appserver/ServedConnection.h"

#include "appserver/VelkaroDM.h"
#include "remote/RemoteErrors.h"

#include <QElapsedTimer>
#include <QSocketNotifier>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>

namespace velkaro {

using platform::SocketResult;
using platform::SocketStatus;

namespace {

// Blocks served in one turn of the loop before other links get theirs.
constexpr int BlocksPerTurn = 16;
// The most of a program handed to the system in one turn of the loop, so
// that one fast reader does not hold up the other links of its loop.
constexpr qint64 FilePiece = 256 * 1024;

// Eight upper-case hex digits, zero-padded, after "0x"; for example, 255 gives "0x000000FF".
QString hex32(quint32 value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(8, u'0');
}

// The code in hex followed by ResultCodeText's words for it.
QString codeText(HRESULT code)
{
    return hex32(quint32(code)) + u' ' + ResultCodeText(code);
}

// Nanoseconds as milliseconds with one decimal: 1234567 ns gives "1.2 ms".
QString milliseconds(qint64 nanoseconds)
{
    return QString::number(double(nanoseconds) / 1e6, 'f', 1) + QStringLiteral(" ms");
}

} // namespace

// The wire bytes of an error reply carrying the text, built in a fresh block.
QByteArray ErrorBlockBytes(const QString& text)
{
    const DataBlockRef block = TDataBlock::Create();
    EncodeReply(TErrorReply {text}, *block);
    return block->GetStream();
}

// Milliseconds of the steady clock, which never goes back when the wall clock is set; its epoch
// means nothing, so only differences of these values are used.
qint64 MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the log line of one request needs; for a download it also owns the open file and lives in
// download_ until the last byte has gone or the link ends.
struct TServedConnection::RequestRecord {
    qint32 action = 0;
    bool isDownload = false;
    qint32 objectIndex = -1; // the object a request names, or the one a creation made
    QString subject; // the name asked for, or the object
    QString outcome; // set where the server answered, or left unanswered, the request itself
    DataBlockRef reply; // the reply the interpreter sent, if any; read for the log only
    // For ordinary replies the bytes queued; for a download, sent adds the bytes as they actually
    // leave, the reply head included.
    qint64 bytesSent = 0;
    // Started when the request is served, so a download's line covers the whole transfer.
    QElapsedTimer timer;
    // A download being sent from its file.
    std::unique_ptr<QFile> file;
    qint64 fileSize = 0;
    // Offset of the next file byte to hand to the socket; the download is done when it reaches
    // fileSize.
    qint64 fileDone = 0;
};

// The label "#number peer" starts every log line of the link; the reader refuses blocks above
// maxRequestSize; the interpreter sends through this object and reports each object it stores to
// objectStored.
TServedConnection::TServedConnection(platform::TcpSocket socket, const TServerContext& context, quint64 number,
    std::function<void(TServedConnection&)> ended)
    : context_(context)
    , label_(QStringLiteral("#%1 %2").arg(QString::number(number), socket.PeerAddress().ToString()))
    , socket_(std::move(socket))
    , endedHandler_(std::move(ended))
    , reader_(context.limits.maxRequestSize)
    , interpreter_(*this, context.registry, [this](qint32 dispatchIndex) { objectStored(dispatchIndex); })
{
    // A failed release of a client's object only costs a log line; the link goes on.
    interpreter_.SetReleaseErrorHandler([this](std::exception_ptr) {
        log(LogLevel::Connections, QStringLiteral("releasing a client's object failed"));
    });
    // All three clocks start together, so the idle timeout first counts from the connection.
    startedMs_ = lastActivityMs_ = logWindowStartMs_ = MonotonicMs();
}

TServedConnection::~TServedConnection()
{
    // Notifiers go before the socket they watch.
    readNotifier_.reset();
    writeNotifier_.reset();
}

// Nothing is read before Start. A failure here ends the link at once, which also frees its slot
// through the ended handler.
void TServedConnection::Start()
{
    log(LogLevel::Connections, QStringLiteral("connected"));
    // Reads and writes must return WouldBlock instead of waiting, or one slow client would stall
    // every link of the loop.
    if (!socket_.SetNonBlocking(true).Ok()) {
        end(QStringLiteral("the socket cannot be made non-blocking"));
        return;
    }
    try {
        readNotifier_ = std::make_unique<QSocketNotifier>(socket_.Handle(), QSocketNotifier::Read);
        QObject::connect(
            readNotifier_.get(), &QSocketNotifier::activated, readNotifier_.get(), [this] { onReadable(); });
    } catch (const std::bad_alloc&) {
        // readNotifier_ stays null here; every later use of it checks for null.
        end(QStringLiteral("out of memory for its link"));
    }
}

// True while bytes of out_ remain or a download is unfinished; reading is paused for as long as it
// holds.
bool TServedConnection::Sending() const
{
    return outDone_ < out_.size() || download_ != nullptr;
}

// An idle link, or one inside a request, ends now; one that is sending goes on, and flush ends it
// once everything has gone.
void TServedConnection::Stop()
{
    stopping_ = true;
    if (!Sending())
        end(QStringLiteral("the server is stopping"));
}

// Ends the link at once, whatever it is doing.
void TServedConnection::Abort(const QString& reason)
{
    end(reason);
}

// ---- deadlines --------------------------------------------------------------

void TServedConnection::CheckDeadlines(qint64 nowMs)
{
    // After end, no deadline applies any more.
    if (ended_)
        return;
    const TLinkLimits& limits = context_.limits;
    // While sending, only the send deadlines apply: no byte taken for sendTimeoutSeconds, or too
    // few bytes over a full rate window.
    if (Sending()) {
        if (nowMs - lastProgressMs_ >= qint64(limits.sendTimeoutSeconds) * 1000) {
            end(QStringLiteral("the client took no bytes for too long"));
            return;
        }
        const qint64 windowMs = qint64(limits.sendRateWindowSeconds) * 1000;
        // The rate is judged only once a whole window has passed since it started, and not at all
        // when minSendRate is zero or less.
        if (limits.minSendRate <= 0 || nowMs - rateWindowStartMs_ < windowMs)
            return;
        // With 1024 bytes a second over 30 s, a window must move 30720 bytes; fewer ends the link,
        // otherwise a new window starts from now.
        const qint64 wanted = qint64(limits.minSendRate) * limits.sendRateWindowSeconds;
        if (rateWindowBytes_ < wanted) {
            end(QStringLiteral("the client took %1 bytes in %2 s, below the least rate of %3 bytes a second: "
                               "the reply was cut")
                    .arg(QString::number(rateWindowBytes_), QString::number(limits.sendRateWindowSeconds),
                        QString::number(limits.minSendRate)));
            return;
        }
        rateWindowStartMs_ = nowMs;
        rateWindowBytes_ = 0;
        return;
    }
    // Inside a partly read block the request timeout counts from the block's first read, and the
    // idle timeout does not apply.
    if (reader_.InBlock()) {
        if (nowMs - blockStartMs_ >= qint64(limits.requestTimeoutSeconds) * 1000) {
            end(QStringLiteral("the client stopped sending inside %1: the request was not whole after %2 s")
                    .arg(reader_.HeaderRead() ? QStringLiteral("a block") : QStringLiteral("a block header"),
                        QString::number(limits.requestTimeoutSeconds)));
        }
        return;
    }
    // Between requests the idle time counts from the last request or from the moment the last
    // reply had gone.
    if (nowMs - lastActivityMs_ >= qint64(limits.idleTimeoutSeconds) * 1000)
        end(QStringLiteral("no request for %1 s").arg(limits.idleTimeoutSeconds));
}

// ---- reading ----------------------------------------------------------------

void TServedConnection::onReadable()
{
    // Any failure while serving ends only this link; bad_alloc is caught first because it is also
    // a std::exception.
    try {
        readBlocks();
    } catch (const std::bad_alloc&) {
        end(QStringLiteral("out of memory while serving a request"));
    } catch (const std::exception& e) {
        // Nothing else is expected here; the link ends rather than the server.
        end(QStringLiteral("unexpected error: %1").arg(QString::fromUtf8(e.what())));
    }
}

void TServedConnection::readBlocks()
{
    // Only whole blocks count, so at most BlocksPerTurn requests are served in one call; the loop
    // also leaves on WouldBlock, and any bytes left wait for a later readable event.
    for (int served = 0; served < BlocksPerTurn;) {
        // A reply in progress stops reading; onWritable calls this again once everything has gone.
        if (ended_ || Sending())
            return;
        const std::span<char> room = reader_.Room();
        if (room.empty())
            return;
        // Stamped before the first read of each new block, so the request timeout covers the whole
        // block, header included.
        if (!reader_.InBlock())
            blockStartMs_ = MonotonicMs();
        const SocketResult r = socket_.Read(room.data(), qint64(room.size()));
        if (r.status == SocketStatus::WouldBlock)
            return;
        if (!r.Ok()) {
            end(QStringLiteral("reading failed: %1").arg(r.ErrorText()));
            return;
        }
        // A count of zero is the client's orderly close; the reason says where in the stream it
        // stopped.
        if (r.count == 0) {
            if (!reader_.InBlock())
                end(QStringLiteral("the client closed the link"));
            else if (!reader_.HeaderRead())
                end(QStringLiteral("the client closed the link inside a block header"));
            else
                end(QStringLiteral("the client closed the link inside a block"));
            return;
        }
        bytesReceived_ += r.count;
        // The reader learns how many bytes landed in its room, and then says whether the header it
        // holds is acceptable.
        reader_.Commit(r.count);
        switch (reader_.Error()) {
        case TBlockReadError::None:
            break;
        case TBlockReadError::BadKind:
            // Blocks carry no marker to find the next one by, so once a signature is wrong the
            // rest of the stream cannot be read.
            end(QStringLiteral("invalid data packet (signature %1); the stream is out of step")
                    .arg(hex32(quint32(reader_.Signature()))));
            return;
        case TBlockReadError::NegativeSize:
            end(QStringLiteral("invalid data packet (size %1)").arg(reader_.PayloadSize()));
            return;
        case TBlockReadError::TooLarge:
            end(QStringLiteral("a request of %1 bytes was refused (at most %2)")
                    .arg(QString::number(reader_.PayloadSize()), QString::number(reader_.MaxPayload())));
            return;
        }
        // A block comes out only when whole; otherwise the loop reads more.
        if (const DataBlockRef block = reader_.TakeBlock()) {
            ++served;
            serve(block);
        }
    }
}

// ---- writing ----------------------------------------------------------------

DataBlockRef TServedConnection::Send(const DataBlockRef& block, bool waitForResult)
{
    // The interpreter sends through this; the server never waits for a client's answer, so asking
    // to wait is an error, and the null result means no reply awaited.
    if (waitForResult)
        throw EInterpreterError(QStringLiteral("The application server does not wait for replies of its clients"));
    const QByteArray bytes = block->GetStream();
    // current_ is set only while serve hands a request to the interpreter, so the reply is
    // credited to that request's record.
    if (current_ != nullptr) {
        // Kept as it is for the request's log line; the bytes are shared.
        current_->reply = block;
        current_->bytesSent += bytes.size();
    }
    queue(bytes);
    return nullptr;
}

// Appends bytes to the output; the caller must flush to send them.
void TServedConnection::queue(const QByteArray& bytes)
{
    // The first bytes after an idle spell restart the progress clock and the rate window, so time
    // spent between requests does not count against the send deadlines.
    if (!Sending()) {
        lastProgressMs_ = rateWindowStartMs_ = MonotonicMs();
        rateWindowBytes_ = 0;
    }
    // When everything queued has gone, the new bytes replace the buffer rather than growing it
    // behind the sent prefix.
    if (outDone_ == out_.size()) {
        out_ = bytes;
        outDone_ = 0;
    } else {
        out_ += bytes;
    }
}

void TServedConnection::sent(qint64 count)
{
    // Calls that wrote nothing change no counters and no clock.
    if (count <= 0)
        return;
    bytesSent_ += count;
    rateWindowBytes_ += count;
    lastProgressMs_ = MonotonicMs();
    // Other replies count as queued, in full; a download counts what went.
    if (download_ != nullptr)
        download_->bytesSent += count;
}

// Runs on the write notifier: sends what it can, then serves requests that arrived meanwhile.
void TServedConnection::onWritable()
{
    try {
        flush();
        // The next request may be waiting on the socket already.
        if (!ended_ && !Sending())
            readBlocks();
    } catch (const std::bad_alloc&) {
        end(QStringLiteral("out of memory while sending a reply"));
    } catch (const std::exception& e) {
        end(QStringLiteral("unexpected error: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Writes what the socket takes now; watches for writability while anything
// is left, and for the next request once everything has gone.
void TServedConnection::flush()
{
    // Writes until everything has gone, the socket would block, or an error ends the link; each
    // count is applied before the status is looked at, so bytes taken in the same call are
    // recorded.
    while (!ended_ && outDone_ < out_.size()) {
        const SocketResult r = socket_.Write(out_.constData() + outDone_, out_.size() - outDone_);
        sent(r.count);
        outDone_ += r.count;
        if (r.status == SocketStatus::WouldBlock)
            break;
        if (!r.Ok()) {
            end(QStringLiteral("sending failed: %1").arg(r.ErrorText()));
            return;
        }
    }
    // A fully sent buffer is let go, so the memory of a large reply is not held between requests.
    if (outDone_ == out_.size() && !out_.isEmpty()) {
        out_ = QByteArray();
        outDone_ = 0;
    }
    // File bytes go only after the buffer, so the reply head always comes first; each turn hands
    // over at most FilePiece, so a 600 KiB file goes as 256, 256 and 88 KiB.
    if (!ended_ && out_.isEmpty() && download_ != nullptr) {
        RequestRecord& d = *download_;
        const qint64 piece = std::min(FilePiece, d.fileSize - d.fileDone);
        const SocketResult r = socket_.SendFile(*d.file, d.fileDone, piece);
        sent(r.count);
        d.fileDone += r.count;
        // The file is shorter than the size the head promised, and the client would wait for bytes
        // that never come, so the link ends.
        if (r.status == SocketStatus::EndOfFile) {
            d.outcome = QStringLiteral("failed: the file ended after %1 of its %2 bytes")
                            .arg(QString::number(d.fileDone), QString::number(d.fileSize));
            end(QStringLiteral("the program's file ended after %1 of its %2 bytes while it was sent; "
                               "the link was dropped so that the client takes no short program")
                    .arg(QString::number(d.fileDone), QString::number(d.fileSize)));
            return;
        }
        // WouldBlock only means the socket is full; the next piece follows on the next writable
        // event.
        if (!r.Ok() && r.status != SocketStatus::WouldBlock) {
            end(QStringLiteral("sending the program failed: %1").arg(r.ErrorText()));
            return;
        }
        // The download's line is written once its last byte has gone.
        if (d.fileDone == d.fileSize) {
            d.outcome = QStringLiteral("ok");
            logRequest(d);
            download_.reset();
        }
    }
    if (ended_)
        return;
    // Something is left: wait until the socket can take more, with reading paused.
    if (Sending()) {
        watchWrites(true);
        return;
    }
    // Everything has gone. This counts as activity for the idle timeout, and then the link closes
    // after a refusal, closes for a stop, or reads again, in that order.
    watchWrites(false);
    lastActivityMs_ = MonotonicMs();
    if (!closeAfterSending_.isEmpty())
        end(closeAfterSending_);
    else if (stopping_)
        end(QStringLiteral("the server is stopping"));
    else if (readNotifier_ != nullptr)
        readNotifier_->setEnabled(true);
}

// Switching writes on also switches reads off; switching them off leaves reads alone, since flush
// turns them back on. The write notifier is made on first use.
void TServedConnection::watchWrites(bool on)
{
    if (readNotifier_ != nullptr && on)
        readNotifier_->setEnabled(false);
    if (!on) {
        if (writeNotifier_ != nullptr)
            writeNotifier_->setEnabled(false);
        return;
    }
    if (writeNotifier_ == nullptr) {
        writeNotifier_ = std::make_unique<QSocketNotifier>(socket_.Handle(), QSocketNotifier::Write);
        QObject::connect(
            writeNotifier_.get(), &QSocketNotifier::activated, writeNotifier_.get(), [this] { onWritable(); });
    }
    writeNotifier_->setEnabled(true);
}

// Runs once. The notifiers are switched off before the socket closes, so none of them fires on a
// closed descriptor.
void TServedConnection::end(const QString& reason)
{
    if (ended_)
        return;
    ended_ = true;
    if (readNotifier_ != nullptr)
        readNotifier_->setEnabled(false);
    if (writeNotifier_ != nullptr)
        writeNotifier_->setEnabled(false);
    // An unfinished download is logged as failed with the reason, unless flush already set a more
    // exact outcome.
    if (download_ != nullptr) {
        if (download_->outcome.isEmpty())
            download_->outcome = QStringLiteral("failed: ") + reason;
        logRequest(*download_);
        download_.reset();
    }
    socket_.Close();
    // The slot is free before the log says the link has closed, so a client
    // that reads the line and connects is not refused as one too many.
    if (endedHandler_)
        endedHandler_(*this);
    // Lines held back are reported before the closing line, which is written directly and so is
    // never held back itself.
    logLeftOut();
    const qint64 aliveMs = MonotonicMs() - startedMs_;
    if (context_.log->Shows(LogLevel::Connections)) {
        context_.log->Write(LogLevel::Connections,
            QStringLiteral("%1 closed: %2; %3 requests, %4 bytes received, %5 bytes sent in %6 s")
                .arg(label_, reason, QString::number(requests_), QString::number(bytesReceived_),
                    QString::number(bytesSent_), QString::number(double(aliveMs) / 1000.0, 'f', 1)));
    }
}

// ---- the log ----------------------------------------------------------------

void TServedConnection::log(LogLevel level, const QString& text)
{
    if (!context_.log->Shows(level))
        return;
    const qint64 now = MonotonicMs();
    if (now - logWindowStartMs_ >= 1000) {
        logLeftOut();
        logWindowStartMs_ = now;
        logLinesInWindow_ = 0;
    }
    if (logLinesInWindow_ >= context_.limits.logLinesPerSecond) {
        ++logLinesLeftOut_;
        return;
    }
    ++logLinesInWindow_;
    context_.log->Write(level, label_ + u' ' + text);
}

// The summary goes out at the Errors level and is not held to the per-link limit.
void TServedConnection::logLeftOut()
{
    if (logLinesLeftOut_ == 0)
        return;
    context_.log->Write(LogLevel::Errors,
        QStringLiteral("%1 %2 more lines left out (at most %3 a second for one link)")
            .arg(label_, QString::number(logLinesLeftOut_), QString::number(context_.limits.logLinesPerSecond)));
    logLinesLeftOut_ = 0;
}

// ---- serving ----------------------------------------------------------------

// What the log line of a request says after its action: the name asked for,
// the object it is addressed to.
static QString subjectOf(const TLinkRequest& request)
{
    if (const auto* r = std::get_if<TCreateObjectRequest>(&request))
        return TServerLog::Quoted(r->Name);
    if (const auto* r = std::get_if<TGetIDRequest>(&request))
        return QStringLiteral("%1 on object %2").arg(TServerLog::Quoted(r->Name), QString::number(r->DispatchIndex));
    if (const auto* r = std::get_if<TInvokeRequest>(&request))
        return QStringLiteral("dispid %1 on object %2")
            .arg(QString::number(r->DispId), QString::number(r->DispatchIndex));
    if (const auto* r = std::get_if<TFreeObjectRequest>(&request))
        return QStringLiteral("object %1").arg(r->DispatchIndex);
    return {};
}

// Classifies the block (not a call, the client's own error, a request that decodes or does not),
// checks the caps, answers, logs, and flushes. Ignored and malformed blocks count toward the caps
// too.
void TServedConnection::serve(const DataBlockRef& block)
{
    ++requests_;
    lastActivityMs_ = MonotonicMs();
    auto record = std::make_unique<RequestRecord>();
    record->timer.start();
    const qint32 signature = block->GetSignature();
    record->action = signature & asMask;

    std::optional<TLinkRequest> request;
    QString malformed; // why the request does not decode
    // A block that is not a call is a reply, and the server never waits for one.
    if ((signature & KindMask) != CallSig) {
        record->outcome = QStringLiteral("ignored: a reply that no request of the server waits for");
    } else if (record->action == asError) {
        // An error of the client's own: nothing to answer.
        try {
            record->outcome = QStringLiteral("ignored: ") + TServerLog::Quoted(DecodeErrorReply(*block).Message);
        } catch (const Exception& e) {
            record->outcome = QStringLiteral("ignored: ") + TServerLog::Quoted(e.Message());
        }
    } else {
        try {
            // The decoder's text for a malformed request goes back to the client as an error
            // reply.
            request = DecodeRequest(*block, interpreter_);
            record->subject = subjectOf(*request);
        } catch (const Exception& e) {
            malformed = e.Message();
            record->subject = QStringLiteral("(malformed)");
        }
    }
    // On a refusal, refuse has already queued the error, logged the request and flushed.
    if (!checkCaps(*record))
        return;

    if (!record->outcome.isEmpty()) {
        // ignored above
    } else if (!request) {
        if (record->action == asFreeObject) {
            // Nobody waits for the answer to a release.
            record->outcome = QStringLiteral("ignored: ") + TServerLog::Quoted(malformed);
        } else {
            queueReply(TErrorReply {malformed}, *record);
            record->outcome = QStringLiteral("failed: ") + TServerLog::Quoted(malformed);
        }
    } else if (const auto* invoke = std::get_if<TInvokeRequest>(&*request); invoke && serveDownload(*invoke, *record)) {
        // answered, or being answered from the file
    } else {
        // Set only for the length of Serve, so that Send and objectStored credit this record, and
        // cleared on an exception too before it goes on to end the link.
        current_ = record.get();
        try {
            interpreter_.Serve(signature, *request);
        } catch (...) {
            current_ = nullptr;
            throw;
        }
        current_ = nullptr;
        // Released objects leave objects_, so the object cap counts only the ones still held;
        // std::erase removes every equal entry.
        if (const auto* r = std::get_if<TFreeObjectRequest>(&*request))
            std::erase(objects_, r->DispatchIndex);
    }

    // A record holding a file becomes download_, and the flush below starts sending its head.
    if (record->file != nullptr) {
        // Logged once the program has gone, or the link has ended.
        download_ = std::move(record);
    } else {
        logRequest(*record);
    }
    flush();
}

void TServedConnection::queueReply(const TErrorReply& reply, RequestRecord& record)
{
    const DataBlockRef block = TDataBlock::Create();
    EncodeReply(reply, *block);
    queueReply(*block, record);
}

// Queues the block's bytes and counts them into the record; the caller flushes.
void TServedConnection::queueReply(IDataBlock& block, RequestRecord& record)
{
    const QByteArray bytes = block.GetStream();
    queue(bytes);
    record.bytesSent += bytes.size();
}

// The link's caps, checked before a request is served: beyond them the
// client gets an error block and the link closes.
bool TServedConnection::checkCaps(RequestRecord& record)
{
    const TLinkLimits& limits = context_.limits;
    const qint64 now = MonotonicMs();
    if (now - requestWindowStartMs_ >= 1000) {
        requestWindowStartMs_ = now;
        requestsInWindow_ = 0;
    }
    if (++requestsInWindow_ > limits.maxRequestsPerSecond) {
        refuse(record,
            QStringLiteral("Too many requests: the application server takes at most %1 a second on one link")
                .arg(limits.maxRequestsPerSecond),
            QStringLiteral("more than %1 requests in a second").arg(limits.maxRequestsPerSecond));
        return false;
    }
    if (record.action == asCreateObject && qsizetype(objects_.size()) >= limits.maxObjects) {
        refuse(record,
            QStringLiteral("Too many objects: the application server keeps at most %1 for one link")
                .arg(limits.maxObjects),
            QStringLiteral("more than %1 objects asked for").arg(limits.maxObjects));
        return false;
    }
    return true;
}

void TServedConnection::refuse(RequestRecord& record, const QString& text, const QString& reason)
{
    // closeAfterSending_ makes flush end the link once the error has gone; the line is logged here
    // because serve returns at once.
    queueReply(TErrorReply {text}, record);
    record.outcome = QStringLiteral("refused: ") + reason;
    closeAfterSending_ = reason;
    logRequest(record);
    flush();
}

// Called by the interpreter for each object it stores for this client.
void TServedConnection::objectStored(qint32 dispatchIndex)
{
    objects_.push_back(dispatchIndex);
    if (current_ != nullptr)
        current_->objectIndex = dispatchIndex;
}

// The log's word for how a request the interpreter served went, from the
// reply it sent: its action, and the result code or text at its start.
QString TServedConnection::outcomeOf(const RequestRecord& record)
{
    if (!record.reply)
        return QStringLiteral("done");
    IDataBlock& reply = *record.reply;
    try {
        TNoObjectReferences none;
        switch (reply.GetSignature() & asMask) {
        case asError:
            return QStringLiteral("failed: ") + TServerLog::Quoted(DecodeErrorReply(reply).Message);
        case asCreateObject:
            // A creation reply when the interpreter reported no stored object.
            if (record.objectIndex < 0)
                return QStringLiteral("ok");
            return QStringLiteral("ok, object %1").arg(record.objectIndex);
        case asGetID: {
            const TGetIDReply answer = DecodeGetIDReply(reply, none);
            if (answer.Code == ResultCode::Ok)
                return QStringLiteral("ok, dispid %1").arg(answer.DispId);
            return QStringLiteral("failed: ") + codeText(answer.Code);
        }
        case asInvoke: {
            const HRESULT code = DecodeInvokeReply(reply, none, 0, false).Code;
            return code == ResultCode::Ok ? QStringLiteral("ok") : QStringLiteral("failed: ") + codeText(code);
        }
        default:
            return QStringLiteral("ok");
        }
    } catch (const Exception&) {
        return QStringLiteral("answered");
    }
}

void TServedConnection::logRequest(const RequestRecord& record)
{
    if (!context_.log->Shows(LogLevel::Requests))
        return;
    // A download is logged under its own name, not the invoke action.
    const QString name = record.isDownload ? QStringLiteral("DownloadUpdate") : ActionName(record.action);
    QString line = name;
    if (!record.subject.isEmpty())
        line += u' ' + record.subject;
    // An outcome set while serving wins; otherwise it is read from the reply.
    const QString outcome = record.outcome.isEmpty() ? outcomeOf(record) : record.outcome;
    line += QStringLiteral(": %1; %2 bytes in %3")
                .arg(outcome, QString::number(record.bytesSent), milliseconds(record.timer.nsecsElapsed()));
    log(LogLevel::Requests, line);
}

// DownloadUpdate on a VelkaroDM object, answered from the file. False when
// the request is anything else, or something the interpreter answers
// better (an object that is not there, arguments of the wrong shape): the
// request is then left to it.
bool TServedConnection::serveDownload(const TInvokeRequest& request, RequestRecord& record)
{
    // Only this dispid is taken; any other invoke goes to the interpreter.
    if (request.DispId != TVelkaroDM::DispIdDownloadUpdate)
        return false;
    DispatchRef held;
    try {
        // An object index the link does not hold is left to the interpreter, which answers with
        // its own error.
        held = interpreter_.LockObject(request.DispatchIndex);
    } catch (const Exception&) {
        return false;
    }
    // An object of any other class is left to the interpreter.
    const auto* object = dynamic_cast<const TVelkaroDM*>(held.get());
    if (object == nullptr)
        return false;

    // The arguments as the client held them: those it sent by reference go
    // back in the reply, before the result.
    std::vector<TArgumentPlace> places(request.Args.size());
    DispParams params;
    params.namedArgs = request.NamedArgs;
    try {
        // Arguments that cannot be held in this shape are left to the interpreter.
        for (size_t i = 0; i < request.Args.size(); ++i)
            params.args.push_back(HeldAs(request.Args[i], places[i]));
    } catch (const Exception&) {
        return false;
    }
    std::vector<Variant> byRefArgs;
    for (const Variant& arg : params.args) {
        if (arg.IsByRef())
            byRefArgs.push_back(arg);
    }

    TReleasedProgram program;
    ExcepInfo excepInfo;
    QString name;
    QString detail;
    // Any result but Ok or ExceptionOccurred is left to the interpreter to answer.
    const HRESULT code = object->PrepareDownload(quint16(request.Kind), params, program, excepInfo, name, detail);
    if (code != ResultCode::Ok && code != ResultCode::ExceptionOccurred)
        return false;
    record.isDownload = true;
    record.subject = TServerLog::Quoted(name);

    // An exception, or no result wanted, gets an ordinary invoke reply with the reference
    // arguments and no file bytes.
    if (code != ResultCode::Ok || !request.ResultWanted) {
        TInvokeReply answer;
        answer.Code = code;
        if (code == ResultCode::ExceptionOccurred) {
            answer.ErrorCode = excepInfo.code;
            answer.Description = excepInfo.description;
        }
        answer.ByRefArgs = std::move(byRefArgs);
        if (request.ResultWanted)
            answer.Result = Variant();
        const DataBlockRef reply = TDataBlock::Create();
        EncodeReply(answer, *reply, interpreter_);
        queueReply(*reply, record);
        record.outcome = code != ResultCode::Ok ? QStringLiteral("failed: %1 (%2)").arg(excepInfo.description, detail)
                                                : QStringLiteral("ok, but no result was asked for: no bytes sent");
        return true;
    }

    // The head now; the bytes follow from the file as the socket takes them.
    try {
        // The head carries the program's size and the reference arguments; queued directly, its
        // bytes are counted by sent as they go rather than as queued.
        queue(EncodeByteArrayReplyHead(program.size, byRefArgs, interpreter_));
    } catch (const EInterpreterError& e) {
        // The program and the name sent by reference do not fit one block.
        queueReply(TErrorReply {e.Message()}, record);
        record.outcome = QStringLiteral("failed: ") + TServerLog::Quoted(e.Message());
        return true;
    }
    // The record owns the file from now on, and serve keeps the record in download_ until the last
    // byte.
    record.file = std::move(program.file);
    record.fileSize = program.size;
    return true;
}

} // namespace velkaro
