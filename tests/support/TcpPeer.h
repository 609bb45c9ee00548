#pragma once
// A scripted peer at the socket seam: listens on 127.0.0.1 on a port the
// system chooses, accepts one client and plays its part on the accepted
// socket in a thread of its own. The destructor waits for it.

#include "platform/Socket.h"

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velkaro::testing {

class TcpPeer {
public:
    using Play = std::function<void(platform::TcpSocket& client)>;
    explicit TcpPeer(Play play);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    int Port() const { return port_; }

    // For the play: exactly Size bytes (fewer when the client closes first),
    // and all of Bytes.
    static QByteArray ReadExactly(platform::TcpSocket& socket, qsizetype size);
    static void WriteAll(platform::TcpSocket& socket, QByteArrayView bytes);

private:
    platform::TcpListener listener_;
    int port_ = 0;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (a connect is refused).
quint16 ClosedPort();

// A listener whose accept queue is full: the system drops a further SYN, so
// a connect to it neither succeeds nor fails until its time runs out. Full
// tells whether the queue could be filled.
struct FullListener {
    FullListener();
    int Port() const { return listener.Port(); }

    platform::TcpListener listener;
    std::vector<platform::TcpSocket> queued;
    bool full = false;
};

// Signalled by the test, awaited (boundedly) by a peer.
struct Flag {
    void Set();
    bool Await(std::chrono::milliseconds patience);

    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
};

} // namespace velkaro::testing
