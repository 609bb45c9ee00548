/*
 * Relays each loopback connection from the update client to a server port while recording every
 * byte the client sends, and can truncate what the server sends back. The constructor listens on a
 * system-chosen loopback port and starts an acceptor thread. Each accepted client gets its own
 * server connection and two pump threads, which share both sockets through shared_ptr. The
 * client-to-server pump appends to fromClient_ under lock_ and decrements clientsOpen_ when its
 * side ends. ClientBlocks waits for that count to reach zero before it parses. The destructor sets
 * stopping_, wakes the blocked Accept and joins every thread.
 */
#include "endtoend/LinkProxy.h"

#include "core/Bytes.h"

#include <stdexcept>

namespace velkaro::testing {

using platform::SocketResult;
using platform::TcpSocket;

LinkProxy::LinkProxy(quint16 serverPort, qint64 cutAfter)
    : serverPort_(serverPort)
    , cutAfter_(cutAfter)
{
    if (!listener_.Listen({platform::SocketAddress::Loopback, 0}).Ok())
        throw std::runtime_error("the proxy cannot listen");
    // Accept has no time limit and only returns early when stop_ is signalled. A failed accept
    // simply loops until stopping_ is set.
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            TcpSocket client;
            if (listener_.Accept(client, platform::NoTimeLimit, &stop_).Ok())
                serve(std::move(client));
        }
    });
}

LinkProxy::~LinkProxy()
{
    // The flag is set before the wake-up, so the loop exits once woken. The acceptor is joined
    // before the pumps, so no pump is added while pumps_ is being walked.
    stopping_ = true;
    stop_.Signal();
    acceptor_.join();
    for (std::thread& pump : pumps_)
        pump.join();
}

QList<qint32> LinkProxy::ClientBlocks() const
{
    std::unique_lock lock(lock_);
    // The wait is at most 10 s; after a timeout, whatever bytes have arrived are parsed.
    clientEnded_.wait_for(lock, std::chrono::seconds(10), [this] { return clientsOpen_ == 0; });
    QList<qint32> signatures;
    ByteReader blocks(fromClient_);
    // Each block is an 8-byte header, a signature and then a size, followed by size bytes. A
    // negative size or a block that is cut short ends the list. For example, a header claiming 100
    // bytes with 40 left stops the parse there.
    while (blocks.Remaining() >= 8) {
        const qint32 signature = blocks.I32();
        const qint32 size = blocks.I32();
        if (size < 0 || size > blocks.Remaining())
            break;
        blocks.Skip(size);
        signatures.append(signature);
    }
    return signatures;
}

void LinkProxy::serve(TcpSocket client)
{
    auto server = std::make_shared<TcpSocket>();
    // If the server cannot be reached, the client socket is dropped on return and is never
    // counted.
    if (!server->Connect({platform::SocketAddress::Loopback, serverPort_}, 10000).Ok())
        return;
    auto downstream = std::make_shared<TcpSocket>(std::move(client));
    {
        const std::lock_guard lock(lock_);
        // The count is raised before the pumps start, so ClientBlocks cannot see zero while this
        // link is still open.
        ++clientsOpen_;
    }
    // Client to server: everything, noted.
    pumps_.emplace_back([this, server, downstream] {
        char buffer[64 * 1024];
        for (;;) {
            const SocketResult r = downstream->Read(buffer, sizeof buffer);
            if (!r.Ok() || r.count == 0)
                break;
            {
                const std::lock_guard lock(lock_);
                fromClient_.append(buffer, r.count);
            }
            if (!server->WriteAll(buffer, r.count).Ok())
                break;
        }
        server->Shutdown();
        const std::lock_guard lock(lock_);
        --clientsOpen_;
        clientEnded_.notify_all();
    });
    // Server to client: up to the cut.
    pumps_.emplace_back([this, server, downstream] {
        char buffer[64 * 1024];
        for (;;) {
            qint64 want = sizeof buffer;
            // serverBytes_ is one counter for all links, so the cut budget is shared across them.
            // With a cut of 5076, the first read asks for min(65536, 5076) bytes. Once 5076 bytes
            // have passed, want is 0 and the link ends. Any later link ends at once.
            if (cutAfter_ >= 0)
                want = std::min(want, cutAfter_ - serverBytes_);
            if (want <= 0)
                break;
            const SocketResult r = server->Read(buffer, want);
            if (!r.Ok() || r.count == 0)
                break;
            serverBytes_ += r.count;
            if (!downstream->WriteAll(buffer, r.count).Ok())
                break;
        }
        // Both sides are shut down, so the client sees the link drop, just as on a failed network.
        downstream->Shutdown();
        server->Shutdown();
    });
}

} // namespace velkaro::testing
