#pragma once
// The socket transport of the application-server link: one TCP client socket
// that writes and reads whole data blocks.
//
// A transport belongs to one thread (the connection's transport thread, or
// the caller's thread when the connection serves no callbacks); only Cancel
// may be called from another thread. Errors:
//   ESocketConnectionError  the link cannot go on ("No address specified",
//                           "Error reading from socket", a negative size
//                           "Invalid data packet", a failed wait with the
//                           system's text, a cancelled wait)
//   ESocketError            a failed socket call: "Windows socket error: %s
//                           (%d), on API '%s'" with connect, send or recv;
//                           "Can't create new socket"
//   Exception               "Invalid data packet" for a block whose kind is
//                           neither CallSig nor ResultSig; the rest of that
//                           block is still on the wire, so the transport
//                           disconnects before raising it
//   ETransportReadAborted   a read ended by AbortRead
// A failed send or receive at socket level closes the socket too.

#include "core/FileBytes.h"
#include "platform/Socket.h"
#include "remote/DataBlock.h"
#include "remote/RemoteErrors.h"

#include <QString>

#include <atomic>

namespace velkaro {

VELKARO_ERROR_CLASS(ETransportReadAborted, ESocketConnectionError)

// Where the byte array of a large reply goes instead of memory: a reply
// that answers an invoke with nothing but bytes (InvokeBytesCount), of more
// than Threshold bytes, is written into a temporary file in Folder as it
// arrives (core/FileBytes.h), and its block carries that file
// (IDataBlock::FileTail). Without a Folder every reply is held in memory.
// An owner that names a Folder expects nothing else that large: any other
// reply above MemoryLimit ends the link with "Invalid data packet" before
// its payload is read, so no peer can make it hold more.
struct TReplyFiles {
    QString Folder;
    QString Prefix; // the file's name before its six random letters
    qint64 Threshold = qint64(1) << 20;
    TFileBytes::Hashing Hashing = TFileBytes::Hashing::Off;
    qint64 MemoryLimit = qint64(16) << 20;
};

struct TBlockProgress {
    qint64 arrived = 0;
    qint64 size = -1;
};

enum class TInputWait {
    Readable, // a block (or the end of the stream) is waiting to be read
    Woken, // the waker was signalled
};

class ITransport {
public:
    virtual ~ITransport() = default;

    // From now on the socket never blocks a read: Receive waits for
    // readiness instead, and the thread may wait for input or a request
    // (WaitForInput). Called once, right after connecting.
    virtual void GetWaitEvent() = 0;
    virtual bool GetConnected() const = 0;
    // True connects (nothing happens when connected already), false closes.
    virtual void SetConnected(bool value) = 0;
    // Reads one whole block. WaitForInput: waits without a time limit for
    // it to begin; otherwise only looks and returns null when nothing has
    // arrived. Context is not used.
    virtual DataBlockRef Receive(bool waitForInput, qint32 context = 0) = 0;
    // Writes the whole block, header and payload. Returns 0.
    virtual qint32 Send(const DataBlockRef& block) = 0;

    // Waits without a time limit until the socket is readable or Waker is
    // signalled (Woken is reported first when both hold).
    virtual TInputWait WaitForInput(platform::SocketWaker& waker) = 0;
    // Any thread: ends every wait of the transport, the one in progress and
    // all later ones, with ESocketConnectionError "The connection was
    // closed". For closing a link whose thread waits for a peer that does
    // not answer.
    virtual void Cancel() = 0;
    // Any thread: ends the read of a block in progress (once it has begun)
    // with ETransportReadAborted, leaving the socket open for writing. The
    // stream is out of step afterwards, so nothing more is read. For
    // closing a link whose peer left a block unfinished.
    virtual void AbortRead() = 0;
    // True while a block has begun to arrive and has not ended.
    virtual bool ReadingBlock() const = 0;
    // The largest payload the next reads take (MaxPayloadSize at first); a
    // larger size ends the link with "Invalid data packet" before its
    // payload is read. The transport thread bounds the blocks nobody asked
    // for with it.
    virtual void SetMaxPayload(qint64 size) = 0;
    // Any thread: the block being read, as far as it has come: the payload
    // bytes that have arrived and the size its header announces; a size of
    // -1 while no header is whole.
    virtual TBlockProgress ReadProgress() const = 0;
};

class TSocketTransport final : public ITransport {
public:
    TSocketTransport() = default;
    ~TSocketTransport() override;

    // Host: a host name or dotted IPv4 address, looked up when connecting.
    // Address: a dotted IPv4 address, used without look-up; it wins when
    // both are set.
    QString Host() const { return host_; }
    void SetHost(const QString& host) { host_ = host; }
    QString Address() const { return address_; }
    void SetAddress(const QString& address) { address_ = address; }
    quint16 Port() const { return port_; }
    void SetPort(quint16 port) { port_ = port; }
    // How long a connect may take; 0 leaves it to the system. Past it the
    // connect fails as a refused one does (ESocketError on API 'connect').
    int ConnectTimeoutMs() const { return connectTimeoutMs_; }
    void SetConnectTimeoutMs(int ms) { connectTimeoutMs_ = ms; }

    // A peer that takes none of our bytes for this long fails the send
    // (ESocketError on API 'send', "Connection timed out").
    static constexpr int DefaultSendStallMs = 30000;
    int SendStallMs() const { return sendStallMs_; }
    void SetSendStallMs(int ms) { sendStallMs_ = ms; }

    // Errors of a reply kept in a file, raised once the whole block has
    // been read (so the link stays in step and open): EFCreateError when
    // the folder takes no file, EWriteError "Stream write error: " and the
    // system's reason when the file takes no more bytes. The file is gone
    // then, as it is whenever the read fails.
    const TReplyFiles& ReplyFiles() const { return replyFiles_; }
    void SetReplyFiles(TReplyFiles files) { replyFiles_ = std::move(files); }

    void GetWaitEvent() override;
    bool GetConnected() const override { return socket_.IsOpen(); }
    void SetConnected(bool value) override;
    DataBlockRef Receive(bool waitForInput, qint32 context = 0) override;
    qint32 Send(const DataBlockRef& block) override;
    TInputWait WaitForInput(platform::SocketWaker& waker) override;
    void Cancel() override;
    void AbortRead() override;
    bool ReadingBlock() const override { return readingBlock_; }
    void SetMaxPayload(qint64 size) override { maxPayload_ = size; }
    TBlockProgress ReadProgress() const override { return {progressArrived_, progressSize_}; }

private:
    void connect();
    bool waitReadable(int timeoutMs, bool failureIsReadError);
    [[noreturn]] void socketFailed(const platform::SocketResult& result, const char* api);

    QString host_;
    QString address_;
    quint16 port_ = 211;
    int connectTimeoutMs_ = 0;
    int sendStallMs_ = DefaultSendStallMs;
    TReplyFiles replyFiles_;
    qint64 maxPayload_ = MaxPayloadSize;
    platform::TcpSocket socket_;
    bool waitEvent_ = false;
    platform::SocketWaker cancel_;
    std::atomic<bool> cancelled_ = false;
    std::atomic<bool> readAborted_ = false;
    std::atomic<bool> readingBlock_ = false;
    std::atomic<qint64> progressArrived_ = 0;
    std::atomic<qint64> progressSize_ = -1;
};

} // namespace velkaro
