#pragma once
// TCRVioTcp: the MySQL endpoint on a TCP socket of the platform seam.
//
// Connect: an IPv4 name look-up (a dotted address is taken as it stands),
// then a connect; the two together wait at most the connection timeout (none
// below 1 s). The look-up runs on a short-lived thread of its own, since the
// system's resolver cannot be interrupted: a wait given up leaves it to
// finish alone, and its answer is dropped.
// The connected socket gets TCP_NODELAY, keep-alive (15000 ms idle, 1000 ms
// between probes), the receive timeout, and the send timeout when it is
// 1 s or more. Failures raise EMyError "Socket error <code>" with
//   2005  the socket cannot be created, the name does not resolve, or the
//         connect wait expired (LastError "Connection timed out")
//   2003  the server refused or could not be reached
// and LastError "Socket error on connect. WSAGetLastError return <n>($<hex>)"
// with the system's error number; the socket is closed again.
//
// Every wait also watches the program's termination requests (SIGTERM,
// SIGINT, the session's end): once one has come,
//   - a connect (its look-up included) ends with 2003,
//   - reads bring nothing and writes send nothing more, so the session
//     above ends with 2013 instead of waiting out the long command timeout
//     on a silent server or one that does not read,
// each with LastError "The program is ending: the wait for the server was
// given up.". The watch is made when the endpoint is made on the GUI thread.

#include "mysql/wire/CRVio.h"
#include "platform/Socket.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace velkaro {

class TCRVioTcp : public TCRVio {
public:
    static constexpr int KeepAliveIdleMs = 15000;
    static constexpr int KeepAliveIntervalMs = 1000;

    TCRVioTcp(QByteArray host, int port);
    ~TCRVioTcp() override;

    // The receive and the connection timeout, in seconds (initially 30 and
    // 0); an open socket takes the new receive timeout at once.
    int GetTimeout() const override { return receiveTimeout_; }
    void SetTimeout(int seconds) override;
    // Sends have no time limit unless this is 1 s or more (applied at connect).
    void SetSendTimeout(int seconds) { sendTimeout_ = seconds; }

    void Connect() override;
    // Shuts both directions down and closes the socket.
    void Close() override;
    qsizetype ReadNoWait(char* buffer, qsizetype count) override;
    qsizetype WriteNoWait(const char* buffer, qsizetype count) override;
    // A closed socket writes nothing.
    qsizetype Write(const char* buffer, qsizetype count) override;
    // A failure of the wait raises EMyError 2006, LastError "Socket error on
    // select. WSAGetLastError return <n>($<hex>)".
    bool WaitForData(int timeoutMs) override;
    qintptr GetSocket() const override;

    const QByteArray& HostName() const { return host_; }
    int Port() const { return port_; }

    // The name look-up (platform::LookUpIPv4 unless set; for tests). It runs
    // on the look-up thread and may outlive the endpoint.
    using Resolver = std::function<platform::SocketResult(const QString& host, quint32& ip)>;
    void SetResolver(Resolver resolver) { resolver_ = std::move(resolver); }

protected:
    bool GivenUp() const override { return interrupt_->requested; }

private:
    // The look-up within LimitMs (0: none): TimedOut when it passed, Woken
    // for a termination request.
    platform::SocketResult lookUp(quint32& ip, int limitMs);

    QByteArray host_;
    int port_;
    int connectionTimeout_ = 0;
    int receiveTimeout_ = 30;
    int sendTimeout_ = 0;
    Resolver resolver_;
    platform::TcpSocket socket_;
    // Shared with the termination wake-up, which may run on another thread:
    // it shuts the open socket down, so that a read or write blocked on it
    // returns at once, and signals the waker, which ends a connect or a
    // look-up wait. Reads and writes cost no extra system call. The look-up
    // thread shares it too, to signal its answer.
    struct Interrupt {
        std::mutex lock;
        platform::TcpSocket* socket = nullptr; // while open
        platform::SocketWaker waker; // for WaitForData
        std::atomic<bool> requested {false};
    };
    std::shared_ptr<Interrupt> interrupt_ = std::make_shared<Interrupt>();
    int terminationTicket_ = 0;
};

} // namespace velkaro
