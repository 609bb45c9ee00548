#include "remote/SocketTransport.h"

#include "core/Exceptions.h"
#include "remote/BlockReader.h"
#include "remote/LinkMessages.h"
#include "remote/RemoteErrors.h"

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

namespace velkaro {

using platform::SocketResult;
using platform::SocketStatus;
using platform::WaitStatus;

namespace {

QString systemText(int code)
{
    return SocketResult {SocketStatus::Failed, code, 0}.ErrorText();
}

[[noreturn]] void readError()
{
    throw ESocketConnectionError(QString::fromLatin1(msg::SocketReadError));
}

// A dotted IPv4 address ("10.0.0.1"); false for anything else.
bool parseDotted(const QString& text, quint32& ip)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return false;
    ip = 0;
    for (const QString& part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok, 10);
        if (!ok || value > 255 || part.isEmpty() || part.size() > 3)
            return false;
        ip = (ip << 8) | value;
    }
    return true;
}

// The byte array of a large reply on its way into a file. Until the
// payload's head is in, the reads stop at its end, so that no byte of the
// array lands in the block; if the head says the rest is the array, the
// rest goes into the file: straight from the socket where the system can
// do that and the bytes are not hashed, else through a buffer. A failure of
// the file is kept until the block has been read to its end.
class ReplyFile {
public:
    explicit ReplyFile(const TReplyFiles& settings)
        : settings_(settings)
    {
    }

    // How many bytes the next read may take.
    size_t ReadLimit(const TBlockReader& reader) const
    {
        if (watchingHead(reader))
            return size_t(InvokeBytesHeadSize - reader.PayloadKept());
        return std::numeric_limits<size_t>::max();
    }

    void Arrived(TBlockReader& reader, std::span<const char> bytes)
    {
        if (reader.Diverted()) {
            if (!failure_ && file_ && !file_->Append(QByteArrayView(bytes.data(), qsizetype(bytes.size()))))
                fileFailed();
            return;
        }
        if (!watchingHead(reader) || reader.PayloadKept() < InvokeBytesHeadSize)
            return;
        decided_ = true;
        const qint64 count = InvokeBytesCount(reader.PayloadSoFar(), reader.PayloadSize());
        if (count <= 0) {
            tooLarge_ = reader.PayloadSize() > settings_.MemoryLimit;
            return;
        }
        try {
            file_ = TFileBytes::Create(settings_.Folder, settings_.Prefix, settings_.Hashing);
        } catch (...) {
            failure_ = std::current_exception();
        }
        if (settings_.Hashing == TFileBytes::Hashing::Off)
            channel_ = std::make_unique<platform::SocketFileChannel>();
        buffer_.resize(BufferSize);
        reader.DivertRest(std::span<char>(buffer_.data(), buffer_.size()));
    }

    // The rest of the payload can go from the socket straight into the file
    // (bytes that are not hashed, where the system has a way).
    bool ReceivesStraight(const TBlockReader& reader, const platform::TcpSocket& socket) const
    {
        return reader.Diverted() && file_ && !failure_ && channel_ && file_->Receives(*channel_, socket);
    }

    SocketResult ReceiveStraight(platform::TcpSocket& socket, TBlockReader& reader)
    {
        const SocketResult r = file_->Receive(
            socket, *channel_, std::min(reader.PayloadSize() - reader.PayloadArrived(), StraightPiece));
        reader.CommitDiverted(r.Ok() ? r.count : 0);
        if (!file_->ErrorString().isEmpty())
            fileFailed();
        return r;
    }

    // A reply that would be held in memory whole, above the owner's limit.
    bool TooLarge() const { return tooLarge_; }

    void Finish(IDataBlock& block)
    {
        if (failure_)
            std::rethrow_exception(failure_);
        if (file_)
            block.SetFileTail(std::move(file_));
    }

private:
    // Small enough that a piece is still in the processor's cache when it
    // is copied into the file: on the 1 GiB download of download_bench the
    // client took about a third less processor time than with 1 MiB.
    static constexpr size_t BufferSize = size_t(128) << 10;
    // Bytes that go straight into the file pass no cache of ours: as much
    // as the system's pipe takes.
    static constexpr qint64 StraightPiece = qint64(1) << 20;

    void fileFailed()
    {
        failure_ = std::make_exception_ptr(
            EWriteError(QStringLiteral("%1: %2").arg(QString::fromLatin1(msg::WriteError), file_->ErrorString())));
        file_.reset();
    }

    bool watchingHead(const TBlockReader& reader) const
    {
        return !decided_ && !settings_.Folder.isEmpty() && reader.HeaderRead()
            && (reader.Signature() & KindMask) == ResultSig && reader.PayloadSize() > settings_.Threshold;
    }

    const TReplyFiles& settings_;
    bool decided_ = false;
    bool tooLarge_ = false;
    FileBytesRef file_;
    std::unique_ptr<platform::SocketFileChannel> channel_;
    std::exception_ptr failure_;
    std::vector<char> buffer_;
};

} // namespace

TSocketTransport::~TSocketTransport() = default;

[[noreturn]] void TSocketTransport::socketFailed(const SocketResult& result, const char* api)
{
    socket_.Close();
    waitEvent_ = false;
    throw ESocketError(QString::fromLatin1(msg::WindowsSocketError)
                           .arg(result.ErrorText(), QString::number(result.code), QString::fromLatin1(api)));
}

void TSocketTransport::SetConnected(bool value)
{
    if (!value) {
        socket_.Close();
        waitEvent_ = false;
        return;
    }
    if (GetConnected())
        return;
    connect();
}

void TSocketTransport::connect()
{
    if (address_.isEmpty() && host_.isEmpty())
        throw ESocketConnectionError(QString::fromLatin1(msg::NoAddress));
    if (!socket_.Open().Ok())
        throw ESocketError(QString::fromLatin1(msg::CantCreateSocket));

    platform::SocketAddress to;
    to.port = port_;
    if (!address_.isEmpty()) {
        if (!parseDotted(address_, to.ip))
            socketFailed(SocketResult {SocketStatus::Failed, EINVAL, 0}, "connect");
    } else {
        const SocketResult found = platform::LookUpIPv4(host_, to.ip);
        if (!found.Ok())
            socketFailed(found, "connect");
    }
    if (cancelled_)
        throw ESocketConnectionError(QString::fromLatin1(msg::TransportCancelled));
    const SocketResult connected
        = socket_.Connect(to, connectTimeoutMs_ > 0 ? connectTimeoutMs_ : platform::NoTimeLimit, &cancel_);
    if (connected.status == SocketStatus::Woken) {
        socket_.Close();
        throw ESocketConnectionError(QString::fromLatin1(msg::TransportCancelled));
    }
    if (!connected.Ok())
        socketFailed(connected, "connect");
}

void TSocketTransport::GetWaitEvent()
{
    const SocketResult result = socket_.SetNonBlocking(true);
    if (!result.Ok())
        throw ESocketConnectionError(result.ErrorText());
    waitEvent_ = true;
}

void TSocketTransport::Cancel()
{
    cancelled_ = true;
    cancel_.Signal();
}

void TSocketTransport::AbortRead()
{
    readAborted_ = true;
    cancel_.Signal();
}

TInputWait TSocketTransport::WaitForInput(platform::SocketWaker& waker)
{
    if (cancelled_)
        throw ESocketConnectionError(QString::fromLatin1(msg::TransportCancelled));
    const platform::WaitResult result = socket_.WaitReadable(platform::NoTimeLimit, &waker);
    switch (result.status) {
    case WaitStatus::Readable:
        return TInputWait::Readable;
    case WaitStatus::Woken:
        return TInputWait::Woken;
    case WaitStatus::TimedOut:
    case WaitStatus::Failed:
        break;
    }
    throw ESocketConnectionError(systemText(result.code));
}

// Waits until a read will not block; false when the time limit passed.
bool TSocketTransport::waitReadable(int timeoutMs, bool failureIsReadError)
{
    if (cancelled_)
        throw ESocketConnectionError(QString::fromLatin1(msg::TransportCancelled));
    if (readAborted_)
        throw ETransportReadAborted(QString::fromLatin1(msg::TransportCancelled));
    const platform::WaitResult result = socket_.WaitReadable(timeoutMs, &cancel_);
    switch (result.status) {
    case WaitStatus::Readable:
        return true;
    case WaitStatus::TimedOut:
        return false;
    case WaitStatus::Woken:
        if (!cancelled_ && readAborted_)
            throw ETransportReadAborted(QString::fromLatin1(msg::TransportCancelled));
        throw ESocketConnectionError(QString::fromLatin1(msg::TransportCancelled));
    case WaitStatus::Failed:
        break;
    }
    if (failureIsReadError)
        readError();
    throw ESocketConnectionError(systemText(result.code));
}

DataBlockRef TSocketTransport::Receive(bool waitForInput, qint32)
{
    if (!waitReadable(waitForInput ? platform::NoTimeLimit : 0, false))
        return nullptr;

    // The reader gives room up to the end of this block only, so the next
    // block stays on the socket; the payload goes straight into the block,
    // which grows with what has arrived, or, for a large reply of bytes,
    // into a file (ReplyFile).
    TBlockReader reader(maxPayload_);
    bool endSeen = false;
    ReplyFile file(replyFiles_);
    struct Reading {
        TSocketTransport& t;
        ~Reading()
        {
            t.readingBlock_ = false;
            t.progressSize_ = -1;
            t.progressArrived_ = 0;
        }
    } reading {*this};
    for (bool first = true;; first = false) {
        const std::span<char> room = reader.Room();
        if (room.empty())
            break;
        // Waiting before each read keeps a silent peer cancellable.
        if (!first)
            waitReadable(platform::NoTimeLimit, true);
        SocketResult r;
        if (file.ReceivesStraight(reader, socket_)) {
            r = file.ReceiveStraight(socket_, reader);
        } else {
            r = socket_.Read(room.data(), qint64(std::min(room.size(), file.ReadLimit(reader))));
            reader.Commit(r.Ok() ? r.count : 0);
            file.Arrived(reader, room.first(size_t(r.Ok() ? r.count : 0)));
        }
        if (file.TooLarge())
            throw ESocketConnectionError(QString::fromLatin1(msg::InvalidDataPacket));
        if (r.Ok() && r.count > 0)
            readingBlock_ = true;
        if (reader.HeaderRead()) {
            progressArrived_ = reader.PayloadArrived();
            progressSize_ = reader.PayloadSize();
        }
        if (r.status == SocketStatus::WouldBlock)
            continue;
        if (!r.Ok())
            socketFailed(r, "recv");
        if (r.count == 0) {
            // The stream may not end inside a header; inside a payload its
            // end is passed over once per block.
            if (!reader.HeaderRead() || endSeen)
                readError();
            endSeen = true;
        }
    }
    switch (reader.Error()) {
    case TBlockReadError::None:
        break;
    case TBlockReadError::BadKind:
        SetConnected(false);
        throw Exception(QString::fromLatin1(msg::InvalidDataPacket));
    case TBlockReadError::NegativeSize:
    case TBlockReadError::TooLarge:
        throw ESocketConnectionError(QString::fromLatin1(msg::InvalidDataPacket));
    }
    DataBlockRef block = reader.TakeBlock();
    file.Finish(*block);
    return block;
}

qint32 TSocketTransport::Send(const DataBlockRef& block)
{
    const QByteArrayView bytes = block->GetMemory();
    // A block goes out whole: the writer waits for room rather than lose
    // the rest, though never for a peer that takes nothing for SendStallMs,
    // and never past a cancel.
    if (!waitEvent_)
        socket_.SetNonBlocking(true);
    qint64 done = 0;
    SocketResult failure;
    while (done < bytes.size()) {
        const SocketResult r = socket_.Write(bytes.data() + done, bytes.size() - done);
        if (r.Ok()) {
            done += r.count;
            continue;
        }
        if (r.status != SocketStatus::WouldBlock) {
            failure = r;
            break;
        }
        if (cancelled_)
            throw ESocketConnectionError(QString::fromLatin1(msg::TransportCancelled));
        const platform::WaitResult waited = socket_.WaitWritable(sendStallMs_, &cancel_);
        if (waited.status == WaitStatus::Woken) {
            // An aborted read leaves writing alone: the wake was meant for it.
            if (!cancelled_)
                continue;
            throw ESocketConnectionError(QString::fromLatin1(msg::TransportCancelled));
        }
        if (waited.status == WaitStatus::TimedOut) {
            failure = {SocketStatus::TimedOut, ETIMEDOUT, done};
            break;
        }
        if (waited.status == WaitStatus::Failed) {
            failure = {SocketStatus::Failed, waited.code, done};
            break;
        }
    }
    if (!waitEvent_ && socket_.IsOpen())
        socket_.SetNonBlocking(false);
    if (failure.status != SocketStatus::Ok)
        socketFailed(failure, "send");
    return 0;
}

} // namespace velkaro
