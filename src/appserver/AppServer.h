#pragma once
// The application server: listens for the update client's link, creates
// "VelkaroAS.VelkaroDM" objects for it and hands out the programs of the
// release folder.
//
// Links are served by a few event-loop threads (Qt's event loop: socket
// notifiers on non-blocking sockets, one timer a loop for the deadlines); a
// link costs no thread, so an idle one costs a socket and some memory.
// The thread that calls Run accepts clients and deals them out to the loops.
// Up to MaxConnections links are open at a time; a client beyond them gets
// an error block saying the server is busy and is closed at once, so nobody
// waits in the listening queue for a link that will not come. Failures of
// resources (descriptors, memory, a thread that cannot start) are logged and
// cost a client, never the server.
//
// Stopping (Stop, from any thread): no new clients are accepted, idle links
// close at once, a reply being sent may finish within StopTimeout, and what
// is still running then is cut off. Run returns when every link has ended.
// Reload (any thread) applies the log level and the limits of new settings
// to the server and every open link; the listen address and the release
// folder stay as they were at the start.

#include "appserver/ServedConnection.h"
#include "appserver/ServerLog.h"
#include "platform/Socket.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace velkaro {

struct TAppServerSettings {
    platform::SocketAddress listen {platform::SocketAddress::Any, 216}; // port 0: one the system chooses
    QString releaseFolder;
    int maxConnections = 10000;
    int idleTimeoutSeconds = 15 * 60;
    int requestTimeoutSeconds = 30; // a whole request, from its first byte to its last
    int sendTimeoutSeconds = 60; // a reply that moves no byte for this long is cut
    int minSendRate = 1024; // bytes a second a reply must move over each window; 0: none
    int sendRateWindowSeconds = 30;
    int maxObjectsPerLink = 16;
    int maxRequestsPerSecond = 50; // on one link
    int stopTimeoutSeconds = 10;
    int loopThreads = 2; // event-loop threads serving the links
    LogLevel logLevel = LogLevel::Requests;
    int logLinesPerSecond = 20; // on one link

    TLinkLimits LinkLimits() const;
};

class TAppServer {
public:
    TAppServer(TAppServerSettings settings, TServerLog& log);
    ~TAppServer();
    TAppServer(const TAppServer&) = delete;
    TAppServer& operator=(const TAppServer&) = delete;

    // Opens the listening socket; raises Exception with a text for the
    // administrator when it cannot (the address in use, a port below 1024
    // without the right to it).
    void Listen();
    // The port listened on (the chosen one for port 0).
    quint16 Port() const;

    // Serves until Stop; returns once every link has ended. Needs a Qt
    // application object in the process.
    void Run();
    // Any thread, also before Run.
    void Stop();
    // Any thread: the log level and the limits of Settings from now on.
    void Reload(const TAppServerSettings& settings);

    // The links open now.
    int ActiveClients() const { return active_.load(); }

    // Text of the error block a client beyond MaxConnections gets.
    static QString BusyText();
    // Text of the error block a client gets when the server has no
    // descriptor (or buffer memory) left for its link.
    static QString NoRoomText();

private:
    class Impl;
    TAppServerSettings settings_;
    TServerLog& log_;
    std::unique_ptr<Impl> impl_;
    std::atomic<int> active_ = 0;
    std::atomic<bool> stopping_ = false;
    std::mutex reloadLock_;
    std::optional<TAppServerSettings> reload_;
};

} // namespace velkaro
