/*
 * Relays loopback connections to the server's port and admits only the allowed number of them,
 * closing and counting later ones as refused. Each admitted connection gets two pump threads, one
 * for each direction. When either direction ends, both sockets are shut down, which ends the other
 * pump's read. The destructor wakes Accept through stop_ and joins the acceptor before the pumps,
 * since the acceptor appends to pumps_.
 */
#include "tools/DatabaseGate.h"

#include <memory>
#include <stdexcept>

namespace velkaro::testing {

using platform::SocketResult;
using platform::TcpSocket;

namespace {

// Both pumps of a connection share each socket, so the sockets are held by shared pointers.
void pump(std::shared_ptr<TcpSocket> from, std::shared_ptr<TcpSocket> to)
{
    char buffer[16 * 1024];
    for (;;) {
        const SocketResult r = from->Read(buffer, sizeof buffer);
        if (!r.Ok() || r.count == 0 || !to->WriteAll(buffer, r.count).Ok())
            break;
    }
    to->Shutdown();
    from->Shutdown();
}

} // namespace

DatabaseGate::DatabaseGate(quint16 serverPort, int allowed)
    : serverPort_(serverPort)
    , allowed_(allowed)
{
    if (!listener_.Listen({platform::SocketAddress::Loopback, 0}).Ok())
        throw std::runtime_error("the gate cannot listen");
    acceptor_ = std::thread([this] {
        int accepted = 0;
        while (!stopping_) {
            TcpSocket client;
            if (!listener_.Accept(client, platform::NoTimeLimit, &stop_).Ok())
                continue;
            // Counting starts at the first accept: with allowed 2, the third client and every
            // later one are refused.
            if (++accepted > allowed_) {
                ++refused_;
                client.Close();
                continue;
            }
            auto server = std::make_shared<TcpSocket>();
            // If the server can't be reached, the client socket is dropped without being counted
            // as refused.
            if (!server->Connect({platform::SocketAddress::Loopback, serverPort_}, 10000).Ok())
                continue;
            auto downstream = std::make_shared<TcpSocket>(std::move(client));
            pumps_.emplace_back(pump, downstream, server);
            pumps_.emplace_back(pump, server, downstream);
        }
    });
}

DatabaseGate::~DatabaseGate()
{
    stopping_ = true;
    stop_.Signal();
    acceptor_.join();
    for (std::thread& p : pumps_)
        p.join();
}

} // namespace velkaro::testing
