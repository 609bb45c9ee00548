/*
 * Runs a one-client peer on its own thread, with bounded waits so a broken test fails instead of
 * hanging. Also provides a port that is known to be closed, a listener with a full queue, and a
 * one-shot flag.
 */
#include "support/TcpPeer.h"

namespace velkaro::testing {

namespace {
// Only keeps a broken test from hanging the run.
constexpr int Patience = 10000;
} // namespace

TcpPeer::TcpPeer(Play play)
{
    listener_.Listen(platform::SocketAddress {platform::SocketAddress::Loopback, 0});
    port_ = listener_.Port();
    // If no client arrives within Patience, the play never runs.
    thread_ = std::thread([this, play = std::move(play)] {
        platform::TcpSocket client;
        if (listener_.Accept(client, Patience).Ok()) {
            client.SetReceiveTimeout(Patience);
            play(client);
        }
    });
}

TcpPeer::~TcpPeer()
{
    // Waits for the play to end. Its reads are bounded by the receive timeout.
    thread_.join();
}

QByteArray TcpPeer::ReadExactly(platform::TcpSocket& socket, qsizetype size)
{
    QByteArray bytes(size, '\0');
    qsizetype done = 0;
    while (done < size) {
        const platform::SocketResult r = socket.Read(bytes.data() + done, size - done);
        // An error or a close returns what arrived: asked for 4 bytes and closed after 2, it
        // returns those 2.
        if (!r.Ok() || r.count == 0)
            return bytes.first(done);
        done += r.count;
    }
    return bytes;
}

void TcpPeer::WriteAll(platform::TcpSocket& socket, QByteArrayView bytes)
{
    socket.WriteAll(bytes.data(), bytes.size());
}

quint16 ClosedPort()
{
    platform::TcpListener listener;
    // The listener ends on return, so the system-chosen port is left with nothing listening on it.
    listener.Listen({platform::SocketAddress::Loopback, 0});
    return listener.Port();
}

FullListener::FullListener()
{
    // A backlog of 0 lets the queue fill after few connects.
    listener.Listen({platform::SocketAddress::Loopback, 0}, 0);
    for (int i = 0; i < 8 && !full; ++i) {
        platform::TcpSocket s;
        // Up to 8 connects, 300 ms each. A timeout marks the queue full and ends the loop. Other
        // failures leave full false, and the next connect is tried.
        const platform::SocketResult r = s.Connect({platform::SocketAddress::Loopback, listener.Port()}, 300);
        if (r.Ok())
            queued.push_back(std::move(s));
        else
            full = r.status == platform::SocketStatus::TimedOut;
    }
}

void Flag::Set()
{
    const std::lock_guard lock(mutex);
    set = true;
    changed.notify_all();
}

bool Flag::Await(std::chrono::milliseconds patience)
{
    std::unique_lock lock(mutex);
    // False when the patience runs out before Set.
    return changed.wait_for(lock, patience, [&] { return set; });
}

} // namespace velkaro::testing
