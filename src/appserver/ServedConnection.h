#pragma once
// One client of the application server: its link, served on one of the
// server's event-loop threads until the client closes it, it stays idle too
// long, it breaks the protocol or a limit, or the server stops. A link costs
// no thread: between its requests it is a socket, a notifier and a few
// counters.
//
// Requests are read through a block reader, decoded once into their message
// values (for the log line, for the download and for serving) and served
// one at a time by the link's interpreter (TDataBlockInterpreter with the
// server's classes): its replies are queued and go out as the socket takes
// them. A request that does not decode is answered with an error block, a
// release that does not decode is ignored. The next request is not read
// before the reply to the last one has gone, so a client that does not read
// its replies holds no more than one of them in the server.
//
// DownloadUpdate on a VelkaroAS.VelkaroDM object is answered from the file:
// the reply's head (header, result code, by-reference arguments, array
// head) is queued, and the program follows with sendfile, a piece each time
// the socket is writable, so a large program costs no buffer of its size.
// The reply's size is the open file's size; a file that ends early drops the
// link rather than hand the client a short program.
//
// Limits (TLinkLimits): a whole request within RequestTimeout from its first
// byte; replies taken at MinSendRate bytes a second over each window of
// SendRateWindow seconds, and some byte within SendTimeout; MaxObjects
// objects and MaxRequestsPerSecond requests. A link over the last two gets
// an error block (asError, one text) and is closed once it has gone out.
// Log lines of one link are bounded too: after LogLinesPerSecond in a second
// the rest of that second is counted in one line.
//
// Threads: everything runs on the thread of the event loop the connection
// was started on; nothing here is called from any other.
//
// The server never waits for a reply of the client: it sends no requests,
// only the release of an object the client handed over (which nothing in
// this system does).

#include "appserver/ServerLog.h"
#include "platform/Socket.h"
#include "remote/BlockReader.h"
#include "remote/DataBlockInterpreter.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace velkaro {

// What a link may do; the settings read again on SIGHUP change them for the
// links that are open as well.
struct TLinkLimits {
    int idleTimeoutSeconds = 15 * 60; // no request for this long ends the link
    int requestTimeoutSeconds = 30; // a request arrives whole within this from its first byte
    int sendTimeoutSeconds = 60; // a reply that moves not one byte for this long ends the link
    int minSendRate = 1024; // bytes a second a reply must move, over each window; 0: no least rate
    int sendRateWindowSeconds = 30;
    int maxObjects = 16; // objects one link may hold at a time
    int maxRequestsPerSecond = 50;
    int logLinesPerSecond = 20; // log lines of one link in one second
    qint64 maxRequestSize = 1024 * 1024; // larger request payloads end the link
};

// What the connections of one event loop share; it outlives them all.
struct TServerContext {
    const TClassRegistry* registry = nullptr;
    TServerLog* log = nullptr;
    TLinkLimits limits;
};

// The bytes of an error block (asError) carrying Text.
QByteArray ErrorBlockBytes(const QString& text);

// Milliseconds of a clock that only moves forward, shared by the server's
// deadlines.
qint64 MonotonicMs();

// The interpreter of one link, which tells its connection of every object
// it hands to the client (the link's objects are capped).
class TServedInterpreter final : public TDataBlockInterpreter {
public:
    TServedInterpreter(
        ISendDataBlock& sendDataBlock, const TClassRegistry* registry, std::function<void(qint32)> stored)
        : TDataBlockInterpreter(sendDataBlock, registry)
        , stored_(std::move(stored))
    {
    }

    qint32 StoreObject(const DispatchRef& object) override
    {
        const qint32 dispatchIndex = TDataBlockInterpreter::StoreObject(object);
        stored_(dispatchIndex);
        return dispatchIndex;
    }

private:
    std::function<void(qint32)> stored_;
};

class TServedConnection final : private ISendDataBlock {
public:
    // Number names the connection in the log. Ended is called once, on the
    // loop's thread, when the link has closed; the connection is still used
    // after Ended returns, so its owner destroys it later (once control is
    // back in the loop), never from within Ended.
    TServedConnection(platform::TcpSocket socket, const TServerContext& context, quint64 number,
        std::function<void(TServedConnection&)> ended);
    ~TServedConnection() override;
    TServedConnection(const TServedConnection&) = delete;
    TServedConnection& operator=(const TServedConnection&) = delete;

    // Logs the connection and starts watching the socket.
    void Start();
    // Ends the link whose deadline has passed; the owner calls it now and
    // then (a few times a second).
    void CheckDeadlines(qint64 nowMs);
    // The server stops: an idle link closes now, one sending a reply closes
    // once the reply has gone.
    void Stop();
    // Ends the link now, reply or not.
    void Abort(const QString& reason);

    bool Ended() const { return ended_; }
    // A reply is being sent.
    bool Sending() const;

    // "#12 10.0.0.7:51234", for the log.
    const QString& Label() const { return label_; }

private:
    struct RequestRecord;

    DataBlockRef Send(const DataBlockRef& block, bool waitForResult) override;

    void onReadable();
    void onWritable();
    void readBlocks();
    void serve(const DataBlockRef& block);
    bool checkCaps(RequestRecord& record);
    bool serveDownload(const TInvokeRequest& request, RequestRecord& record);
    void objectStored(qint32 dispatchIndex);
    static QString outcomeOf(const RequestRecord& record);
    void logRequest(const RequestRecord& record);
    void refuse(RequestRecord& record, const QString& text, const QString& reason);
    void queueReply(const TErrorReply& reply, RequestRecord& record);
    void queueReply(IDataBlock& block, RequestRecord& record);
    void queue(const QByteArray& bytes);
    void flush();
    void sent(qint64 count);
    void watchWrites(bool on);
    void end(const QString& reason);

    void log(LogLevel level, const QString& text);
    void logLeftOut();

    const TServerContext& context_;
    const QString label_;
    platform::TcpSocket socket_;
    std::function<void(TServedConnection&)> endedHandler_;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    TBlockReader reader_;
    TServedInterpreter interpreter_;
    bool ended_ = false;
    bool stopping_ = false;

    // Replies going out: queued bytes, then the program's file.
    QByteArray out_;
    qsizetype outDone_ = 0;
    std::unique_ptr<RequestRecord> download_; // the download being sent, with its file
    QString closeAfterSending_; // why the link ends once the queue is out

    RequestRecord* current_ = nullptr; // the request being served, for Send
    std::vector<qint32> objects_; // the objects this link holds
    qint64 requestWindowStartMs_ = 0;
    int requestsInWindow_ = 0;

    qint64 startedMs_ = 0;
    qint64 lastActivityMs_ = 0; // a request served, or a reply's last byte gone
    qint64 blockStartMs_ = 0; // the first byte of the request being read
    qint64 lastProgressMs_ = 0; // a byte of a reply went out
    qint64 rateWindowStartMs_ = 0;
    qint64 rateWindowBytes_ = 0;

    qint64 logWindowStartMs_ = 0;
    int logLinesInWindow_ = 0;
    qint64 logLinesLeftOut_ = 0;

    qint64 requests_ = 0;
    qint64 bytesSent_ = 0;
    qint64 bytesReceived_ = 0;
};

} // namespace velkaro
