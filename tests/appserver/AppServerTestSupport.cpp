/*
 * Runs the application server on its own thread inside the test process and gives tests two ways
 * to talk to it. The constructor fills in settings with a temporary release folder, lets the
 * caller change them, and calls Listen before the thread starts, so Port is known as soon as
 * construction ends. Every log line goes into a list guarded by a mutex, and a condition variable
 * wakes the WaitForLog helpers. LinkClient drives the link's transport and interpreter on the
 * calling thread, while RawClient reads and writes plain bytes on a TCP socket. The free functions
 * build download-exchange request blocks and reproducible program contents.
 */
#include "appserver/AppServerTestSupport.h"

#include "remote/RemoteTestSupport.h"
#include "support/LinkPeer.h"
#include "support/TcpPeer.h"

#include <QFile>
#include <QRandomGenerator>

#include <stdexcept>

namespace velkaro::testing {

RunningAppServer::RunningAppServer(const std::function<void(TAppServerSettings&)>& adjust)
{
    TAppServerSettings settings;
    // Port 0 lets the system pick any free port; the real port is read back after Listen.
    settings.listen = {platform::SocketAddress::Loopback, 0};
    settings.releaseFolder = folder_.path();
    settings.stopTimeoutSeconds = 2;
    // The defaults are set first, so whatever adjust changes wins; an empty function leaves the
    // defaults as they are.
    if (adjust)
        adjust(settings);
    // The sink may run on the server thread. It appends and notifies under the same lock that the
    // waiting helpers hold.
    log_.SetSink([this](const QString& line) {
        const std::lock_guard lock(lock_);
        lines_.append(line);
        logged_.notify_all();
    });
    server_ = std::make_unique<TAppServer>(settings, log_);
    // Listening before the thread starts means the port is bound and known when the constructor
    // returns, so a client can connect at once.
    server_->Listen();
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Run(); });
}

RunningAppServer::~RunningAppServer()
{
    Stop();
}

void RunningAppServer::Stop()
{
    // After a join the thread is no longer joinable, so an explicit Stop followed by the
    // destructor stops and joins only once.
    if (!thread_.joinable())
        return;
    server_->Stop();
    thread_.join();
}

void RunningAppServer::Release(const QString& fileName, const QByteArray& bytes) const
{
    QFile file(folder_.path() + u'/' + fileName);
    // A short write counts as a failure, just as a failed open does.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write a released program");
}

QStringList RunningAppServer::Log() const
{
    const std::lock_guard lock(lock_);
    // Returns a copy, so the caller reads it without holding the lock.
    return lines_;
}

bool RunningAppServer::WaitForLog(const QString& part, int timeoutMs) const
{
    return WaitForLogCount(part, 1, timeoutMs);
}

bool RunningAppServer::WaitForLogCount(const QString& part, int count, int timeoutMs) const
{
    std::unique_lock lock(lock_);
    // Each wake recounts the lines that contain part; a line that contains it twice still counts
    // once. For part "x" with count 2 and lines "a x", "b", "x x", found is 2 and the wait ends.
    // On timeout, the predicate's last result is returned.
    return logged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int found = 0;
        for (const QString& line : lines_) {
            if (line.contains(part))
                ++found;
        }
        return found >= count;
    });
}

QStringList RunningAppServer::LogLines(const QString& part) const
{
    const std::lock_guard lock(lock_);
    return lines_.filter(part);
}

LinkClient::LinkClient(quint16 port)
{
    transport.SetAddress(QStringLiteral("127.0.0.1"));
    transport.SetPort(port);
    transport.SetConnected(true);
}

LinkClient::~LinkClient() = default;

DataBlockRef LinkClient::Send(const DataBlockRef& block, bool waitForResult)
{
    transport.Send(block);
    if (!waitForResult)
        return nullptr;
    for (;;) {
        const DataBlockRef reply = transport.Receive(true);
        // Only a reply of the result kind ends the wait. Any other block is a request from the
        // server and goes to the interpreter, which was built on this object, so its answers go
        // back through Send.
        if ((reply->GetSignature() & KindMask) == ResultSig)
            return reply;
        interpreter.InterpretData(reply);
    }
}

RawClient::RawClient(quint16 port)
{
    if (!socket.Connect({platform::SocketAddress::Loopback, port}, Patience).Ok())
        throw std::runtime_error("cannot connect to the test server");
    // A receive timeout makes a silent server end a read instead of hanging the test.
    socket.SetReceiveTimeout(Patience);
}

void RawClient::Write(const QByteArray& bytes)
{
    TcpPeer::WriteAll(socket, bytes);
}

QByteArray RawClient::ReadBlock()
{
    return ReadLinkBlock(socket);
}

QByteArray RawClient::Read(qsizetype size)
{
    return TcpPeer::ReadExactly(socket, size);
}

QByteArray RawClient::ReadToEnd()
{
    QByteArray all;
    char buffer[64 * 1024];
    for (;;) {
        const platform::SocketResult r = socket.Read(buffer, sizeof buffer);
        // A count of 0 means the server closed the link. A failed read, a timeout included, also
        // ends the loop and returns what arrived so far.
        if (!r.Ok() || r.count == 0)
            return all;
        all.append(buffer, r.count);
    }
}

QByteArray CreateObjectRequest(const QString& className)
{
    return Block(CallSig | asCreateObject, Text(className));
}

QByteArray GetIDRequest(qint32 index, const QString& name)
{
    return Block(CallSig | asGetID, Int(index) + Text(name));
}

QByteArray DownloadRequest(qint32 index, qint32 dispId, const QString& name)
{
    return Block(
        CallSig | asInvoke, Int(index) + Int(dispId) + Int(1) + Hex("0B000000 FFFF") + Int(1) + Int(0) + Text(name));
}

QByteArray ProgramBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    qsizetype i = 0;
    // Whole 4-byte words are filled first, then the remaining bytes one at a time. For size 10,
    // two words fill 8 bytes and two single bytes follow. The same seed always gives the same
    // bytes.
    for (; i + 4 <= size; i += 4) {
        const quint32 word = generator.generate();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    for (; i < size; ++i)
        bytes[i] = char(generator.generate());
    return bytes;
}

} // namespace velkaro::testing
