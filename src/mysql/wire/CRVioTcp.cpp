/*
 * Implements the TCP endpoint on the platform socket, with name look-up, connect, reads, writes
 * and waits that a program-termination request can cut short. The constructor subscribes a
 * callback that shares interrupt_ with the endpoint; the callback sets the requested flag, shuts
 * down the published socket and signals the waker. Connect publishes the socket only after it is
 * fully set up, and Close withdraws it first. A look-up of a host name runs on a detached thread,
 * so the endpoint can stop waiting on a timeout or a request and leave the thread to finish alone.
 */
#include "mysql/wire/CRVioTcp.h"

#include "mysql/wire/MyError.h"
#include "platform/Termination.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <limits>
#include <system_error>
#include <thread>

namespace velkaro {

namespace {

// "... WSAGetLastError return 111($6F)": the system's error number.
QString socketErrorText(const char* operation, int code)
{
    // A negative code appears in hex as its 32-bit two's complement, so -1 shows as FFFFFFFF.
    return QStringLiteral("Socket error on %1. WSAGetLastError return %2($%3)")
        .arg(QLatin1String(operation))
        .arg(code)
        .arg(QString::number(quint32(code), 16).toUpper());
}

// Seconds as the socket's milliseconds; a year does not fit, a long wait does.
int toMilliseconds(int seconds)
{
    const qint64 ms = qint64(seconds) * 1000;
    // Example: a year, 31536000 s, gives 31536000000 ms, which is above 2147483647, so the wait is
    // clamped to about 24.8 days.
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(ms);
}

[[noreturn]] void raiseSocketError(int code)
{
    // The message carries only the number; what failed is in lastError_.
    throw EMyError(code, QStringLiteral("Socket error %1").arg(code));
}

const QString TerminationText = QStringLiteral("The program is ending: the wait for the server was given up.");

// What the look-up thread and the waiting endpoint share.
struct LookUpState {
    std::mutex lock;
    bool done = false;
    bool abandoned = false; // the endpoint no longer waits: no signal
    platform::SocketResult result;
    quint32 ip = 0;
};

// The milliseconds left of LimitMs (0: no limit, NoTimeLimit is returned).
int remainingMs(int limitMs, const QElapsedTimer& clock)
{
    if (limitMs == 0)
        return platform::NoTimeLimit;
    // A clock that has run past the limit yields 0, which callers treat as timed out.
    const qint64 left = limitMs - clock.elapsed();
    return left > 0 ? int(left) : 0;
}

} // namespace

TCRVioTcp::TCRVioTcp(QByteArray host, int port)
    : host_(std::move(host))
    , port_(port)
{
    // The watch starts on the GUI thread only; an endpoint made elsewhere
    // joins a watch that is already running.
    const QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() == app->thread()) {
        if (platform::TerminationRequests* requests = platform::TerminationRequests::Instance())
            terminationTicket_ = requests->Subscribe([interrupt = interrupt_] {
                const std::lock_guard lock(interrupt->lock);
                interrupt->requested = true;
                if (interrupt->socket != nullptr)
                    interrupt->socket->Shutdown();
                interrupt->waker.Signal();
            });
    }
}

TCRVioTcp::~TCRVioTcp()
{
    // A ticket of 0 means no subscription was made; the subscription is ended before the socket is
    // closed.
    if (terminationTicket_ != 0)
        if (platform::TerminationRequests* requests = platform::TerminationRequests::Instance())
            requests->Unsubscribe(terminationTicket_);
    Close();
}

void TCRVioTcp::SetTimeout(int seconds)
{
    receiveTimeout_ = seconds;
    // One value sets both the receive and the connect limits; the send timeout is left as it is.
    connectionTimeout_ = seconds;
    if (socket_.IsOpen())
        socket_.SetReceiveTimeout(toMilliseconds(seconds));
}

void TCRVioTcp::Connect()
{
    // Closing and resetting first makes a repeated Connect start with no socket and an empty
    // read-ahead.
    Close();
    ResetReadAhead();
    lastError_.clear();
    if (host_.isEmpty())
        host_ = QByteArrayLiteral("localhost");
    if (interrupt_->requested) {
        lastError_ = TerminationText;
        raiseSocketError(cr::ConnHostError);
    }

    const platform::SocketResult opened = socket_.Open();
    // Failing to create the socket raises UnknownHost and leaves lastError_ empty.
    if (!opened.Ok())
        throw EMyError(cr::UnknownHost, QStringLiteral("Socket error %1").arg(opened.code));

    // A connection timeout below 1 becomes a limit of 0, which remainingMs reports as NoTimeLimit.
    const int limitMs = connectionTimeout_ < 1 ? 0 : toMilliseconds(connectionTimeout_);
    QElapsedTimer clock;
    clock.start();
    int code = 0;
    quint32 ip = 0;
    const platform::SocketResult found = lookUp(ip, limitMs);
    if (found.status == platform::SocketStatus::Woken) {
        lastError_ = TerminationText;
        // Termination maps to ConnHostError, while a look-up timeout or failure maps to
        // UnknownHost.
        code = cr::ConnHostError;
    } else if (found.status == platform::SocketStatus::TimedOut) {
        lastError_ = QStringLiteral("Connection timed out");
        code = cr::UnknownHost;
    } else if (!found.Ok()) {
        lastError_ = socketErrorText("connect", found.code);
        code = cr::UnknownHost;
    } else {
        // A signal left from a look-up that answered late is not a request;
        // a request whose signal this takes is still seen by the flag.
        interrupt_->waker.Wait(0);
        // Connect gets only what the look-up left: with a 5000 ms limit and a 3000 ms look-up it
        // has 2000 ms, and with 0 left it is not attempted.
        const int left = remainingMs(limitMs, clock);
        const platform::SocketResult connected = interrupt_->requested
            ? platform::SocketResult {platform::SocketStatus::Woken}
            : left == 0
            ? platform::SocketResult {platform::SocketStatus::TimedOut}
            : socket_.Connect(platform::SocketAddress {ip, quint16(port_)}, left < 0 ? 0 : left, &interrupt_->waker);
        if (connected.status == platform::SocketStatus::Woken) {
            lastError_ = TerminationText;
            code = cr::ConnHostError;
        } else if (connected.status == platform::SocketStatus::TimedOut) {
            lastError_ = QStringLiteral("Connection timed out");
            code = cr::UnknownHost;
        } else if (!connected.Ok()) {
            lastError_ = socketErrorText("connect", connected.code);
            // A refused connect is ConnHostError, but a connect timeout is UnknownHost.
            code = cr::ConnHostError;
        }
    }
    if (code == 0) {
        // All four option calls run before the loop, and only the first failure is reported. The
        // send timeout is set only when sendTimeout_ is at least 1.
        for (const platform::SocketResult& set :
            {socket_.SetNoDelay(true), socket_.SetKeepAlive(true, KeepAliveIdleMs, KeepAliveIntervalMs),
                socket_.SetReceiveTimeout(toMilliseconds(receiveTimeout_)),
                sendTimeout_ >= 1 ? socket_.SetSendTimeout(toMilliseconds(sendTimeout_)) : platform::SocketResult {}}) {
            if (!set.Ok() && code == 0) {
                lastError_ = socketErrorText("connect", set.code);
                code = cr::ConnHostError;
            }
        }
    }
    if (code != 0) {
        // Closing before raising means a failed Connect leaves the endpoint closed.
        socket_.Close();
        raiseSocketError(code);
    }
    const std::lock_guard lock(interrupt_->lock);
    // The socket is published under the lock only after it is set up, so the callback shuts down
    // only a connected socket.
    interrupt_->socket = &socket_;
    // A request that came while the socket was being connected: reads and
    // writes see the flag, and the socket is shut as if it had been open.
    if (interrupt_->requested)
        socket_.Shutdown();
}

platform::SocketResult TCRVioTcp::lookUp(quint32& ip, int limitMs)
{
    const QString name = QString::fromLatin1(host_);
    Resolver resolve = resolver_ ? resolver_ : Resolver(platform::LookUpIPv4);
    // An IPv4 literal, or a waker with no handle, is resolved on the calling thread, and that wait
    // cannot be interrupted.
    if (quint32 literal = 0; platform::ParseIPv4(name, literal) || interrupt_->waker.Handle() == -1)
        return resolve(name, ip);

    interrupt_->waker.Wait(0); // a signal left from an earlier wait
    if (interrupt_->requested)
        return {platform::SocketStatus::Woken};
    auto state = std::make_shared<LookUpState>();
    try {
        // The state is held through a shared pointer, so the detached thread can still write to it
        // after the endpoint has stopped waiting or been destroyed.
        std::thread([state, interrupt = interrupt_, name, resolve] {
            quint32 found = 0;
            const platform::SocketResult r = resolve(name, found);
            const std::lock_guard lock(state->lock);
            state->done = true;
            state->result = r;
            state->ip = found;
            if (!state->abandoned)
                interrupt->waker.Signal();
        }).detach();
    } catch (const std::system_error&) {
        // std::thread raises system_error when no thread can be started.
        return resolve(name, ip); // no thread to be had: wait as the system does
    }

    QElapsedTimer clock;
    clock.start();
    for (;;) {
        {
            const std::lock_guard lock(state->lock);
            if (state->done) {
                ip = state->ip;
                return state->result;
            }
        }
        const int left = remainingMs(limitMs, clock);
        platform::SocketResult givenUp {platform::SocketStatus::Woken};
        if (!interrupt_->requested) {
            // The loop reads the result under the lock, then waits on the waker for at most the
            // remaining time. A wake-up of any kind leads to another check; a request, no time
            // left or a failed wait ends the look-up.
            if (left == 0)
                givenUp = {platform::SocketStatus::TimedOut};
            else if (const platform::WaitResult w = interrupt_->waker.Wait(left);
                     w.status == platform::WaitStatus::Failed)
                givenUp = {platform::SocketStatus::Failed, w.code};
            else
                continue; // woken by the answer, a request or a stale signal: look again
        }
        const std::lock_guard lock(state->lock);
        // Marked abandoned under the same lock the thread uses to check it, so a late answer sends
        // no signal and its result is dropped.
        state->abandoned = true;
        return givenUp;
    }
}

void TCRVioTcp::Close()
{
    {
        const std::lock_guard lock(interrupt_->lock);
        // The socket is withdrawn under the lock before it is closed, so the callback never shuts
        // down a socket that is being closed.
        interrupt_->socket = nullptr;
    }
    if (!socket_.IsOpen())
        return;
    socket_.Shutdown();
    socket_.Close();
}

qsizetype TCRVioTcp::ReadNoWait(char* buffer, qsizetype count)
{
    if (!socket_.IsOpen())
        return 0;
    if (interrupt_->requested) {
        lastError_ = TerminationText;
        return 0;
    }
    const platform::SocketResult r = socket_.Read(buffer, count);
    // Checked again after the read: a read cut short by the termination shutdown is reported as
    // termination, not as a socket error or an orderly close.
    if (interrupt_->requested) {
        lastError_ = TerminationText;
        return 0;
    }
    if (r.Ok())
        return qsizetype(r.count); // 0: the server closed in order
    lastError_ = socketErrorText("read", r.code);
    return 0;
}

qsizetype TCRVioTcp::WriteNoWait(const char* buffer, qsizetype count)
{
    if (!socket_.IsOpen())
        return 0;
    if (interrupt_->requested) {
        lastError_ = TerminationText;
        return 0;
    }
    // A send blocked on a server that does not read returns when the
    // termination wake-up shuts the socket down.
    const platform::SocketResult r = socket_.Write(buffer, count);
    if (interrupt_->requested)
        lastError_ = TerminationText;
    else if (!r.Ok())
        lastError_ = socketErrorText("write", r.code);
    return qsizetype(r.count);
}

qsizetype TCRVioTcp::Write(const char* buffer, qsizetype count)
{
    // On a closed socket, Write returns 0 bytes with an empty LastError, skipping the base class's
    // retries and pauses.
    if (!socket_.IsOpen()) {
        lastError_.clear();
        return 0;
    }
    return TCRVio::Write(buffer, count);
}

bool TCRVioTcp::WaitForData(int timeoutMs)
{
    // Once termination is requested, the answer is no data, without waiting.
    if (interrupt_->requested)
        return false;
    // The waker lets a termination request end the wait early; only Readable counts as data, so
    // such a wake-up returns false.
    const platform::WaitResult r = socket_.WaitReadable(timeoutMs, &interrupt_->waker);
    if (r.status == platform::WaitStatus::Failed) {
        lastError_ = socketErrorText("select", r.code);
        throw MakeMyError(cr::ServerGoneError);
    }
    return r.status == platform::WaitStatus::Readable;
}

qintptr TCRVioTcp::GetSocket() const
{
    return socket_.IsOpen() ? platform::internal::NativeHandle(socket_) : -1;
}

} // namespace velkaro
