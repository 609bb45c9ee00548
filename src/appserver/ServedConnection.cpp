#include "appserver/ServedConnection.h"

#include "appserver/VelkaroDM.h"
#include "core/Bytes.h"
#include "remote/RemoteErrors.h"
#include "remote/VariantCodec.h"

#include <QElapsedTimer>
#include <QSocketNotifier>

#include <algorithm>
#include <chrono>
#include <new>

namespace velkaro {

using platform::SocketResult;
using platform::SocketStatus;

namespace {

// Blocks served in one turn of the loop before other links get theirs.
constexpr int BlocksPerTurn = 16;
// The most of a program handed to the system in one turn of the loop, so
// that one fast reader does not hold up the other links of its loop.
constexpr qint64 FilePiece = 256 * 1024;

// Values read only to describe a request or a reply in the log: object
// references become references to nothing.
class NoReferences : public IObjectReferences {
public:
    qint32 StoreObject(const DispatchRef&) override
    {
        throw EInterpreterError(QStringLiteral("No object is sent from here"));
    }
    DispatchRef MakeProxy(qint32) override { return nullptr; }
};

Variant readValue(IDataBlock& block)
{
    NoReferences none;
    TVarFlags flags;
    return ReadVariant(flags, block, none);
}

qint32 readInt(IDataBlock& block)
{
    try {
        return readValue(block).ToInt();
    } catch (const EVariantError& e) {
        throw EInterpreterError(e.Message());
    }
}

// A second reader over the same bytes; the block itself is not moved on.
DataBlockRef peek(const DataBlockRef& block)
{
    return TDataBlock::FromBytes(block->GetStream());
}

QString actionName(qint32 action)
{
    switch (action) {
    case asInvoke:
        return QStringLiteral("Invoke");
    case asGetID:
        return QStringLiteral("GetIDsOfNames");
    case asCreateObject:
        return QStringLiteral("CreateObject");
    case asFreeObject:
        return QStringLiteral("FreeObject");
    case asGetServers:
        return QStringLiteral("GetServers");
    case asGetAppServers:
        return QStringLiteral("GetAppServers");
    default:
        return QStringLiteral("action 0x") + QString::number(action, 16).toUpper().rightJustified(2, u'0');
    }
}

QString hex32(quint32 value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(8, u'0');
}

QString codeText(HRESULT code)
{
    return hex32(quint32(code)) + u' ' + ResultCodeText(code);
}

QString milliseconds(qint64 nanoseconds)
{
    return QString::number(double(nanoseconds) / 1e6, 'f', 1) + QStringLiteral(" ms");
}

// The head of a DownloadUpdate reply whose program follows from the file:
// the header with the size of the whole reply, the result code, the
// by-reference arguments as they came, and the header of a one-dimensional
// byte array with lower bound 0 and ProgramSize elements.
QByteArray downloadReplyHead(const QByteArray& byRefValues, qint64 programSize)
{
    const DataBlockRef reply = TDataBlock::Create(ResultSig | asInvoke);
    NoReferences none;
    WriteVariant(Variant(int(ResultCode::Ok)), *reply, none);
    reply->WriteBytes(byRefValues);
    QByteArray arrayHeader;
    ByteWriter writer(arrayHeader);
    for (const qint64 field : {qint64(varArray | varByte), qint64(1), qint64(0), programSize - 1, programSize})
        writer.I32(qint32(field));
    reply->WriteBytes(arrayHeader);
    QByteArray head = reply->GetStream();
    QByteArray sizeField;
    ByteWriter(sizeField).I32(qint32(reply->GetSize() + programSize));
    std::copy(sizeField.cbegin(), sizeField.cend(), head.begin() + 4);
    return head;
}

} // namespace

QByteArray ErrorBlockBytes(const QString& text)
{
    const DataBlockRef block = TDataBlock::Create(ResultSig | asError);
    NoReferences none;
    WriteVariant(Variant(text), *block, none);
    return block->GetStream();
}

qint64 MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct TServedConnection::RequestRecord {
    qint32 action = 0;
    bool isDownload = false;
    qint32 objectIndex = -1; // the object a request names, or the one a creation made
    QString subject; // the name asked for, or the object
    QString outcome; // set where the request was answered in full
    DataBlockRef reply; // the reply the interpreter sent, if any
    qint64 bytesSent = 0;
    QElapsedTimer timer;
    // A download being sent from its file.
    std::unique_ptr<QFile> file;
    qint64 fileSize = 0;
    qint64 fileDone = 0;
};

TServedConnection::TServedConnection(platform::TcpSocket socket, const TServerContext& context, quint64 number,
    std::function<void(TServedConnection&)> ended)
    : context_(context)
    , label_(QStringLiteral("#%1 %2").arg(QString::number(number), socket.PeerAddress().ToString()))
    , socket_(std::move(socket))
    , endedHandler_(std::move(ended))
    , reader_(context.limits.maxRequestSize)
    , interpreter_(*this, context.registry)
{
    interpreter_.SetReleaseErrorHandler([this](std::exception_ptr) {
        log(LogLevel::Connections, QStringLiteral("releasing a client's object failed"));
    });
    startedMs_ = lastActivityMs_ = logWindowStartMs_ = MonotonicMs();
}

TServedConnection::~TServedConnection()
{
    // Notifiers go before the socket they watch.
    readNotifier_.reset();
    writeNotifier_.reset();
}

void TServedConnection::Start()
{
    log(LogLevel::Connections, QStringLiteral("connected"));
    if (!socket_.SetNonBlocking(true).Ok()) {
        end(QStringLiteral("the socket cannot be made non-blocking"));
        return;
    }
    try {
        readNotifier_ = std::make_unique<QSocketNotifier>(socket_.Handle(), QSocketNotifier::Read);
        QObject::connect(
            readNotifier_.get(), &QSocketNotifier::activated, readNotifier_.get(), [this] { onReadable(); });
    } catch (const std::bad_alloc&) {
        end(QStringLiteral("out of memory for its link"));
    }
}

bool TServedConnection::Sending() const
{
    return outDone_ < out_.size() || download_ != nullptr;
}

void TServedConnection::Stop()
{
    stopping_ = true;
    if (!Sending())
        end(QStringLiteral("the server is stopping"));
}

void TServedConnection::Abort(const QString& reason)
{
    end(reason);
}

// ---- deadlines --------------------------------------------------------------

void TServedConnection::CheckDeadlines(qint64 nowMs)
{
    if (ended_)
        return;
    const TLinkLimits& limits = context_.limits;
    if (Sending()) {
        if (nowMs - lastProgressMs_ >= qint64(limits.sendTimeoutSeconds) * 1000) {
            end(QStringLiteral("the client took no bytes for too long"));
            return;
        }
        const qint64 windowMs = qint64(limits.sendRateWindowSeconds) * 1000;
        if (limits.minSendRate <= 0 || nowMs - rateWindowStartMs_ < windowMs)
            return;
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
    if (reader_.InBlock()) {
        if (nowMs - blockStartMs_ >= qint64(limits.requestTimeoutSeconds) * 1000) {
            end(QStringLiteral("the client stopped sending inside %1: the request was not whole after %2 s")
                    .arg(reader_.HeaderRead() ? QStringLiteral("a block") : QStringLiteral("a block header"),
                        QString::number(limits.requestTimeoutSeconds)));
        }
        return;
    }
    if (nowMs - lastActivityMs_ >= qint64(limits.idleTimeoutSeconds) * 1000)
        end(QStringLiteral("no request for %1 s").arg(limits.idleTimeoutSeconds));
}

// ---- reading ----------------------------------------------------------------

void TServedConnection::onReadable()
{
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
    for (int served = 0; served < BlocksPerTurn;) {
        if (ended_ || Sending())
            return;
        const std::span<char> room = reader_.Room();
        if (room.empty())
            return;
        if (!reader_.InBlock())
            blockStartMs_ = MonotonicMs();
        const SocketResult r = socket_.Read(room.data(), qint64(room.size()));
        if (r.status == SocketStatus::WouldBlock)
            return;
        if (!r.Ok()) {
            end(QStringLiteral("reading failed: %1").arg(r.ErrorText()));
            return;
        }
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
        reader_.Commit(r.count);
        switch (reader_.Error()) {
        case TBlockReadError::None:
            break;
        case TBlockReadError::BadKind:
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
        if (const DataBlockRef block = reader_.TakeBlock()) {
            ++served;
            serve(block);
        }
    }
}

// ---- writing ----------------------------------------------------------------

DataBlockRef TServedConnection::Send(const DataBlockRef& block, bool waitForResult)
{
    if (waitForResult)
        throw EInterpreterError(QStringLiteral("The application server does not wait for replies of its clients"));
    const QByteArray bytes = block->GetStream();
    if (current_ != nullptr) {
        current_->reply = TDataBlock::FromBytes(bytes);
        current_->bytesSent += bytes.size();
    }
    queue(bytes);
    return nullptr;
}

void TServedConnection::queue(const QByteArray& bytes)
{
    if (!Sending()) {
        lastProgressMs_ = rateWindowStartMs_ = MonotonicMs();
        rateWindowBytes_ = 0;
    }
    if (outDone_ == out_.size()) {
        out_ = bytes;
        outDone_ = 0;
    } else {
        out_ += bytes;
    }
}

void TServedConnection::sent(qint64 count)
{
    if (count <= 0)
        return;
    bytesSent_ += count;
    rateWindowBytes_ += count;
    lastProgressMs_ = MonotonicMs();
    // Other replies count as queued, in full; a download counts what went.
    if (download_ != nullptr)
        download_->bytesSent += count;
}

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
    if (outDone_ == out_.size() && !out_.isEmpty()) {
        out_ = QByteArray();
        outDone_ = 0;
    }
    if (!ended_ && out_.isEmpty() && download_ != nullptr) {
        RequestRecord& d = *download_;
        const qint64 piece = std::min(FilePiece, d.fileSize - d.fileDone);
        const SocketResult r = socket_.SendFile(*d.file, d.fileDone, piece);
        sent(r.count);
        d.fileDone += r.count;
        if (r.status == SocketStatus::EndOfFile) {
            d.outcome = QStringLiteral("failed: the file ended after %1 of its %2 bytes")
                            .arg(QString::number(d.fileDone), QString::number(d.fileSize));
            end(QStringLiteral("the program's file ended after %1 of its %2 bytes while it was sent; "
                               "the link was dropped so that the client takes no short program")
                    .arg(QString::number(d.fileDone), QString::number(d.fileSize)));
            return;
        }
        if (!r.Ok() && r.status != SocketStatus::WouldBlock) {
            end(QStringLiteral("sending the program failed: %1").arg(r.ErrorText()));
            return;
        }
        if (d.fileDone == d.fileSize) {
            d.outcome = QStringLiteral("ok");
            logRequest(d);
            download_.reset();
        }
    }
    if (ended_)
        return;
    if (Sending()) {
        watchWrites(true);
        return;
    }
    watchWrites(false);
    lastActivityMs_ = MonotonicMs();
    if (!closeAfterSending_.isEmpty())
        end(closeAfterSending_);
    else if (stopping_)
        end(QStringLiteral("the server is stopping"));
    else if (readNotifier_ != nullptr)
        readNotifier_->setEnabled(true);
}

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

void TServedConnection::end(const QString& reason)
{
    if (ended_)
        return;
    ended_ = true;
    if (readNotifier_ != nullptr)
        readNotifier_->setEnabled(false);
    if (writeNotifier_ != nullptr)
        writeNotifier_->setEnabled(false);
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

// The one description of a request for the log, and the object it names.
static void describeRequest(const DataBlockRef& request, qint32 action, QString& subject, qint32& objectIndex)
{
    try {
        const DataBlockRef look = peek(request);
        switch (action) {
        case asCreateObject:
            subject = TServerLog::Quoted(readValue(*look).ToString());
            break;
        case asGetID: {
            objectIndex = readInt(*look);
            subject = QStringLiteral("%1 on object %2")
                          .arg(TServerLog::Quoted(readValue(*look).ToString()), QString::number(objectIndex));
            break;
        }
        case asInvoke: {
            objectIndex = readInt(*look);
            const qint32 dispId = readInt(*look);
            subject
                = QStringLiteral("dispid %1 on object %2").arg(QString::number(dispId), QString::number(objectIndex));
            break;
        }
        case asFreeObject:
            objectIndex = readInt(*look);
            subject = QStringLiteral("object %1").arg(objectIndex);
            break;
        default:
            break;
        }
    } catch (const Exception&) {
        subject = QStringLiteral("(malformed)");
    }
}

void TServedConnection::serve(const DataBlockRef& request)
{
    ++requests_;
    lastActivityMs_ = MonotonicMs();
    auto record = std::make_unique<RequestRecord>();
    record->timer.start();
    record->action = request->GetSignature() & asMask;
    describeRequest(request, record->action, record->subject, record->objectIndex);
    if (!checkCaps(*record))
        return;

    current_ = record.get();
    try {
        if ((request->GetSignature() & KindMask) != CallSig) {
            record->outcome = QStringLiteral("ignored: a reply that no request of the server waits for");
        } else if (record->action == asInvoke && serveDownload(request, *record)) {
            // answered, or being answered from the file
        } else {
            interpreter_.InterpretData(request);
        }
    } catch (const Exception& e) {
        // An error block from the client: nothing to answer.
        record->outcome = QStringLiteral("ignored: ") + TServerLog::Quoted(e.Message());
    }
    current_ = nullptr;

    if (record->file != nullptr) {
        // Logged once the program has gone, or the link has ended.
        download_ = std::move(record);
    } else {
        describeOutcome(*record);
        if (record->action == asFreeObject && record->outcome == u"done")
            std::erase(objects_, record->objectIndex);
        logRequest(*record);
    }
    flush();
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
    const QByteArray block = ErrorBlockBytes(text);
    queue(block);
    record.bytesSent = block.size();
    record.outcome = QStringLiteral("refused: ") + reason;
    closeAfterSending_ = reason;
    logRequest(record);
    flush();
}

// The log's word for how a request the interpreter served went, from its
// reply.
void TServedConnection::describeOutcome(RequestRecord& record)
{
    if (!record.outcome.isEmpty())
        return;
    if (!record.reply) {
        record.outcome = QStringLiteral("done");
        return;
    }
    try {
        IDataBlock& reply = *record.reply;
        const qint32 action = reply.GetSignature() & asMask;
        if (action == asError) {
            record.outcome = QStringLiteral("failed: ") + TServerLog::Quoted(readValue(reply).ToString());
        } else if (action == asCreateObject) {
            // A reference: tag 9 and the object's index.
            const QByteArrayView value = reply.Unread();
            record.outcome = QStringLiteral("ok");
            if (value.size() == 8 && ByteReader(value.first(4)).I32() == varDispatch) {
                record.objectIndex = ByteReader(value.sliced(4)).I32();
                objects_.push_back(record.objectIndex);
                record.outcome += QStringLiteral(", object %1").arg(record.objectIndex);
            }
        } else if (action == asGetID || action == asInvoke) {
            const HRESULT code = readInt(reply);
            if (code == ResultCode::Ok && action == asGetID)
                record.outcome = QStringLiteral("ok, dispid %1").arg(readInt(reply));
            else if (code == ResultCode::Ok)
                record.outcome = QStringLiteral("ok");
            else
                record.outcome = QStringLiteral("failed: ") + codeText(code);
        } else {
            record.outcome = QStringLiteral("ok");
        }
    } catch (const Exception&) {
        record.outcome = QStringLiteral("answered");
    }
}

void TServedConnection::logRequest(const RequestRecord& record)
{
    if (!context_.log->Shows(LogLevel::Requests))
        return;
    const QString name = record.isDownload ? QStringLiteral("DownloadUpdate") : actionName(record.action);
    QString line = name;
    if (!record.subject.isEmpty())
        line += u' ' + record.subject;
    line += QStringLiteral(": %1; %2 bytes in %3")
                .arg(record.outcome, QString::number(record.bytesSent), milliseconds(record.timer.nsecsElapsed()));
    log(LogLevel::Requests, line);
}

// DownloadUpdate on a VelkaroDM object, answered from the file. False when
// the request is anything else, or something the interpreter answers
// better (a malformed request, arguments of the wrong shape): the request is
// then left to it.
bool TServedConnection::serveDownload(const DataBlockRef& request, RequestRecord& record)
{
    const DataBlockRef look = peek(request);
    NoReferences none;
    DispParams params;
    QByteArray byRefValues; // the by-reference arguments as sent; they come back unchanged
    quint16 kind = 0;
    bool wantResult = false;
    TVelkaroDM* object = nullptr;
    DispatchRef held;
    try {
        const qint32 index = readInt(*look);
        const qint32 dispId = readInt(*look);
        held = interpreter_.LockObject(index);
        object = dynamic_cast<TVelkaroDM*>(held.get());
        if (object == nullptr || dispId != TVelkaroDM::DispIdDownloadUpdate)
            return false;
        kind = quint16(readInt(*look));
        wantResult = readValue(*look).ToBool();
        const qint32 argCount = readInt(*look);
        const qint32 namedCount = readInt(*look);
        if (argCount < 0 || namedCount < 0 || namedCount > argCount
            || qint64(argCount) + namedCount > look->Unread().size() / 4)
            return false;
        for (qint32 i = 0; i < namedCount; ++i)
            params.namedArgs.push_back(readInt(*look));
        for (qint32 i = 0; i < argCount; ++i) {
            const QByteArrayView before = look->Unread();
            TVarFlags flags;
            params.args.push_back(ReadVariant(flags, *look, none));
            if (flags.Contains(vfByRef))
                byRefValues += before.first(before.size() - look->Unread().size());
        }
    } catch (const Exception&) {
        return false;
    }

    TReleasedProgram program;
    ExcepInfo excepInfo;
    QString name;
    QString detail;
    const HRESULT code = object->PrepareDownload(kind, params, program, excepInfo, name, detail);
    if (code != ResultCode::Ok && code != ResultCode::ExceptionOccurred)
        return false;
    record.isDownload = true;
    record.subject = TServerLog::Quoted(name);

    if (code != ResultCode::Ok || !wantResult) {
        const DataBlockRef reply = TDataBlock::Create(ResultSig | asInvoke);
        WriteVariant(Variant(int(code)), *reply, none);
        if (code == ResultCode::ExceptionOccurred) {
            WriteVariant(Variant(int(excepInfo.code)), *reply, none);
            WriteVariant(Variant(excepInfo.description), *reply, none);
        }
        reply->WriteBytes(byRefValues);
        if (code != ResultCode::Ok && wantResult)
            WriteVariant(Variant(), *reply, none);
        const QByteArray bytes = reply->GetStream();
        queue(bytes);
        record.bytesSent = bytes.size();
        record.outcome = code != ResultCode::Ok ? QStringLiteral("failed: %1 (%2)").arg(excepInfo.description, detail)
                                                : QStringLiteral("ok, but no result was asked for: no bytes sent");
        return true;
    }

    // The head now; the bytes follow from the file as the socket takes them.
    queue(downloadReplyHead(byRefValues, program.size));
    record.file = std::move(program.file);
    record.fileSize = program.size;
    return true;
}

} // namespace velkaro
