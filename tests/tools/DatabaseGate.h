#pragma once
// A gate in front of the test's MariaDB: it passes the first Allowed
// connections on to the server and closes every later one at once, as a
// database that goes down in the middle of a run does.

#include "platform/Socket.h"

#include <atomic>
#include <thread>
#include <vector>

namespace velkaro::testing {

class DatabaseGate {
public:
    DatabaseGate(quint16 serverPort, int allowed);
    ~DatabaseGate();

    quint16 Port() const { return listener_.Port(); }
    int Refused() const { return refused_; }

private:
    quint16 serverPort_;
    int allowed_;
    platform::TcpListener listener_;
    platform::SocketWaker stop_;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> refused_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

} // namespace velkaro::testing
