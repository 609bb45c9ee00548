/*
 * Implements the socket seam over POSIX calls, turning every outcome into a SocketResult or
 * WaitResult value rather than an exception. Local helpers create sockets that launched programs
 * do not inherit and whose writes raise no signal, set descriptor flags, and keep one Deadline per
 * call so retries do not restart a time limit. A single poll-based wait serves the waker's own
 * wait, socket read and write waits, the end of a connect and the listener's accept; it takes a
 * pending waker signal before it reports the socket. On Linux the waker is an eventfd, received
 * bytes can be spliced into files and files are sent with sendfile; other systems use a pipe waker
 * and copy loops.
 */
#include "platform/Socket.h"
#include "platform/Socket_p.h"

// The socket seam on POSIX sockets. A Windows implementation goes beside it
// in a file of its own.

#ifndef _WIN32

#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <utility>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 // such systems have SO_NOSIGPIPE on the socket instead
#endif

namespace velkaro::platform {

namespace {

// Largest amount handed to one system call: well inside every size type.
constexpr qint64 MaxChunk = 0x40000000;
// Size of the heap buffer SendFileByCopy reads each chunk into before writing it out.
constexpr qint64 CopyBufferSize = 64 * 1024;
// The pipe of a SocketFileChannel: what one receive into a file may move.
constexpr qint64 PipeSize = 1024 * 1024;

// Status Ok, code 0, count the bytes moved.
SocketResult ok(qint64 count = 0)
{
    return {SocketStatus::Ok, 0, count};
}

// Keeps count so bytes already moved are reported beside the error number.
SocketResult failed(int code, qint64 count = 0)
{
    return {SocketStatus::Failed, code, count};
}

// POSIX descriptors are ints, so narrowing the qintptr handle loses nothing.
int fdOf(qintptr handle)
{
    return int(handle);
}

// Changes one file status flag and leaves the others as they are; F_SETFL is skipped when the flag
// already has the wanted state. False means errno tells why.
bool setFlag(int fd, int flag, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    const int wanted = on ? (flags | flag) : (flags & ~flag);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Close-on-exec is a descriptor flag (F_GETFD), not a status flag, so it cannot go through
// setFlag.
bool setCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// A new TCP socket that a launched program does not inherit and whose
// writes raise no signal; -1 with errno set on failure.
int newTcpSocket()
{
#ifdef SOCK_CLOEXEC
    // SOCK_CLOEXEC marks the descriptor at creation, so a program launched by another thread at
    // that moment cannot inherit it; setCloseOnExec below repeats the mark harmlessly.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#endif
    if (fd < 0)
        return -1;
    bool good = setCloseOnExec(fd);
#ifdef SO_NOSIGPIPE
    const int one = 1;
    good = good && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#endif
    // errno is saved across close so the caller's failed(errno) reports the setup error, not
    // close's.
    if (!good) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Host-order fields become network order; Loopback 0x7F000001 with port 216 gives the address
// bytes 127,0,0,1.
sockaddr_in toSockaddr(const SocketAddress& address)
{
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address.ip);
    sa.sin_port = htons(address.port);
    return sa;
}

// Returns 0 or the error number rather than -1, so callers hand it straight to failed.
int setIntOption(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

int setTimeOption(int fd, int name, int ms)
{
    timeval tv {};
    // A limit of 0 or below leaves the timeval zero, which the system reads as no timeout; 2500 ms
    // gives tv_sec 2 and tv_usec 500000.
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    return ::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0 ? 0 : errno;
}

// Whole seconds, rounded up, within what the system takes.
int keepAliveSeconds(int ms)
{
    // The sum is taken in qint64 so a limit near INT_MAX does not overflow. 1500 ms gives
    // (1500+999)/1000 = 2 s, 0 gives 0 and is raised to 1, and -5000 gives -4, also raised to 1.
    return int(std::clamp<qint64>((qint64(ms) + 999) / 1000, 1, 32767));
}

// The time left of a limit, for poll: -1 for no limit, never below 0.
class Deadline {
public:
    // The end point is fixed once, so a caller that polls again after EINTR or an empty wake only
    // gets the time still left. A negative limit adds 0 ms, keeping end_ a valid point while
    // unlimited_ rules.
    explicit Deadline(int timeoutMs)
        : unlimited_(timeoutMs < 0)
        , end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0)))
    {
    }
    int RemainingMs() const
    {
        if (unlimited_)
            return -1;
        const auto left = end_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return 0;
        // Rounded up so 0.3 ms left becomes 1 ms; rounding down to 0 would make poll return at
        // once and report TimedOut before the limit passed.
        return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

private:
    bool unlimited_;
    std::chrono::steady_clock::time_point end_;
};

// Both accept paths loop on these. Accept sees EAGAIN when a connection left after poll reported
// it; AcceptNow tests EAGAIN before calling this, so it reports WouldBlock instead.
bool isTemporaryAcceptError(int error)
{
    // A connection that went away between the wait and the accept, or a
    // network error the new connection already carries: wait for the next.
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

} // namespace

// The waker's two ends, for the waits.
struct WakerAccess {
    // A friend of SocketWaker, so this file's waits can reach its private ends without public
    // accessors.
    static int ReadFd(const SocketWaker& waker) { return fdOf(waker.readHandle_); }
    static int OpenError(const SocketWaker& waker) { return waker.openError_; }

    // Takes the pending signal; false when there was none after all.
    static bool Consume(SocketWaker& waker)
    {
        // The waker's descriptors are non-blocking, so a read with nothing pending fails with
        // EAGAIN and returns false instead of blocking.
        const int fd = ReadFd(waker);
#ifdef __linux__
        // Reading an eventfd returns its 8-byte counter and resets it to zero, so any number of
        // signals is taken as one.
        quint64 value = 0;
        for (;;) {
            if (::read(fd, &value, sizeof value) == ssize_t(sizeof value))
                return true;
            if (errno != EINTR)
                return false;
        }
#else
        // The pipe is read until it is empty, so several signal bytes collapse into one wake; true
        // when at least one byte was there.
        bool any = false;
        char drain[64];
        for (;;) {
            const ssize_t got = ::read(fd, drain, sizeof drain);
            if (got > 0) {
                any = true;
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            return any;
        }
#endif
    }
};

namespace {

// Waits on a socket (fd -1: none) and a waker (null: none); Events is what
// the socket waits for (POLLIN, or POLLOUT for room to write).
WaitResult waitReadable(int fd, SocketWaker* waker, int timeoutMs, short events = POLLIN)
{
    // At most two entries: the waker first, then the socket.
    pollfd fds[2] {};
    nfds_t used = 0;
    int wakerIndex = -1;
    int socketIndex = -1;
    if (waker != nullptr) {
        // poll would skip a waker whose descriptor is -1 and the wait would never wake, so its
        // creation error is reported at each wait instead.
        if (WakerAccess::OpenError(*waker) != 0)
            return {WaitStatus::Failed, WakerAccess::OpenError(*waker)};
        fds[used] = {WakerAccess::ReadFd(*waker), POLLIN, 0};
        wakerIndex = int(used++);
    }
    // A negative fd (SocketWaker::Wait) polls the waker alone.
    if (fd >= 0) {
        fds[used] = {fd, events, 0};
        socketIndex = int(used++);
    }
    const Deadline deadline(timeoutMs);
    for (;;) {
        const int ready = ::poll(fds, used, deadline.RemainingMs());
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return {WaitStatus::Failed, errno};
        }
        // With a limit of 0 this is the "look and return" case.
        if (ready == 0)
            return {WaitStatus::TimedOut, 0};
        // POLLNVAL means a descriptor is not open; poll would report it again at once, so it ends
        // the wait as EBADF instead of spinning.
        for (const int index : {wakerIndex, socketIndex}) {
            if (index >= 0 && (fds[index].revents & POLLNVAL))
                return {WaitStatus::Failed, EBADF};
        }
        // The waker is tested before the socket, so Woken wins when both are ready and the
        // socket's readiness remains for the next wait. If Consume finds the signal already taken,
        // the socket is tested or poll runs again.
        if (wakerIndex >= 0 && fds[wakerIndex].revents != 0 && WakerAccess::Consume(*waker))
            return {WaitStatus::Woken, 0};
        // Hang-up and error count as readable: the read that follows reports them.
        if (socketIndex >= 0 && fds[socketIndex].revents != 0)
            return {WaitStatus::Readable, 0};
    }
}

#ifdef __linux__
// sendfile has no flag against SIGPIPE: block the signal on this thread for
// the call and take back a SIGPIPE the call raised, so the process is not
// killed and a handler elsewhere sees nothing.
class SigpipeBlocked {
public:
    // sigpending is read before the mask changes, so a SIGPIPE already pending is never taken away
    // by the destructor.
    SigpipeBlocked()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    ~SigpipeBlocked()
    {
        if (!blocked_)
            return;
        // Only a SIGPIPE this call raised is taken, with a zero timeout so sigtimedwait never
        // waits; afterwards the old mask comes back.
        if (raised_ && !wasPending_) {
            const timespec now {};
            while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) { }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    // Called by SendFile when sendfile fails with EPIPE.
    void Raised() { raised_ = true; }

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool wasPending_ = false;
    bool blocked_ = false;
    bool raised_ = false;
};
#endif

} // namespace

// --- results -----------------------------------------------------------

QString SocketResult::ErrorText() const
{
    // EndOfFile has no system code, so its text is fixed; LookUpFailed holds a getaddrinfo code
    // and needs gai_strerror; the rest hold errno values (TimedOut carries ETIMEDOUT, WouldBlock
    // EWOULDBLOCK).
    switch (status) {
    case SocketStatus::Ok:
    case SocketStatus::Woken:
        return {};
    case SocketStatus::EndOfFile:
        return QStringLiteral("End of file");
    case SocketStatus::LookUpFailed:
        return QString::fromLocal8Bit(::gai_strerror(code));
    case SocketStatus::TimedOut:
    case SocketStatus::WouldBlock:
    case SocketStatus::Failed:
        break;
    }
    return qt_error_string(code);
}

bool SocketResult::OutOfResources() const
{
    if (status != SocketStatus::Failed)
        return false;
    // EMFILE: the process's descriptors; ENFILE: the system's; ENOBUFS and ENOMEM: buffer and
    // kernel memory.
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// --- waker -------------------------------------------------------------

SocketWaker::SocketWaker()
{
#ifdef __linux__
    // One eventfd serves as both ends; non-blocking so neither Signal nor Consume can block.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        openError_ = errno;
        return;
    }
    readHandle_ = writeHandle_ = fd;
#else
    int ends[2];
    if (::pipe(ends) != 0) {
        openError_ = errno;
        return;
    }
    readHandle_ = ends[0];
    writeHandle_ = ends[1];
    for (const int fd : ends) {
        // A flag that cannot be set makes the waker unusable: openError_ is set and each wait
        // fails with it, while the handles stay recorded so the destructor still closes them.
        if (!setFlag(fd, O_NONBLOCK, true) || !setCloseOnExec(fd))
            openError_ = errno;
    }
#endif
}

SocketWaker::~SocketWaker()
{
    if (readHandle_ != -1)
        ::close(fdOf(readHandle_));
    // On Linux both handles name the one eventfd, which must be closed once.
    if (writeHandle_ != -1 && writeHandle_ != readHandle_)
        ::close(fdOf(writeHandle_));
}

void SocketWaker::Signal()
{
    // A waker that could not be made ignores signals.
    if (writeHandle_ == -1)
        return;
#ifdef __linux__
    const quint64 one = 1;
    const void* data = &one;
    const size_t size = sizeof one;
#else
    const char one = 1;
    const void* data = &one;
    const size_t size = 1;
#endif
    // A full pipe or counter already holds a pending signal. errno is kept
    // for the code a signal handler interrupted.
    const int savedErrno = errno;
    // Only EINTR is retried; a full pipe or counter gives EAGAIN and ends the loop. write and
    // errno are all this touches, which keeps it usable in a signal handler.
    while (::write(fdOf(writeHandle_), data, size) < 0 && errno == EINTR) { }
    errno = savedErrno;
}

// The -1 descriptor makes the wait watch the waker alone.
WaitResult SocketWaker::Wait(int timeoutMs)
{
    return waitReadable(-1, this, timeoutMs);
}

// --- client socket -----------------------------------------------------

TcpSocket::~TcpSocket()
{
    Close();
}

// The source is left closed and blocking, so its destructor closes nothing.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, -1))
    , nonBlocking_(std::exchange(other.nonBlocking_, false))
{
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept
{
    // Without the self check, Close would shut the very handle about to be taken back.
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, -1);
        nonBlocking_ = std::exchange(other.nonBlocking_, false);
    }
    return *this;
}

SocketResult TcpSocket::fromError(int code, qint64 count) const
{
    if (code == EAGAIN || code == EWOULDBLOCK) {
        // A blocking socket reports its receive or send timeout this way.
        if (nonBlocking_)
            return {SocketStatus::WouldBlock, EWOULDBLOCK, count};
        // Rewritten to ETIMEDOUT so ErrorText reads as a timeout rather than "try again".
        return {SocketStatus::TimedOut, ETIMEDOUT, count};
    }
    return failed(code, count);
}

SocketResult TcpSocket::Open()
{
    // A socket that was open is closed first, so Open never leaks a descriptor.
    Close();
    const int fd = newTcpSocket();
    if (fd < 0)
        return failed(errno);
    handle_ = fd;
    return ok();
}

SocketResult TcpSocket::Connect(const SocketAddress& to, int timeoutMs, SocketWaker* waker)
{
    if (!IsOpen()) {
        const SocketResult opened = Open();
        if (!opened.Ok())
            return opened;
    }
    const int fd = fdOf(handle_);
    // Every failure path goes through fail, so a failed connect always leaves the socket closed.
    auto fail = [this](SocketResult result) {
        Close();
        return result;
    };
    // Non-blocking for the connect, so it returns EINPROGRESS and the time limit is applied by
    // poll.
    if (!setFlag(fd, O_NONBLOCK, true))
        return fail(failed(errno));
    const sockaddr_in sa = toSockaddr(to);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // An interrupted connect goes on in the background, like one in progress.
        if (errno != EINPROGRESS && errno != EINTR)
            return fail(failed(errno));
        // Connect treats 0 as no limit, unlike the waits where 0 means look once, so it is turned
        // into NoTimeLimit. A connect ends in writability either way, hence POLLOUT.
        const WaitResult waited = waitReadable(fd, waker, timeoutMs > 0 ? timeoutMs : NoTimeLimit, POLLOUT);
        switch (waited.status) {
        case WaitStatus::Readable:
            break;
        case WaitStatus::TimedOut:
            return fail({SocketStatus::TimedOut, ETIMEDOUT, 0});
        case WaitStatus::Woken:
            return fail({SocketStatus::Woken, 0, 0});
        case WaitStatus::Failed:
            return fail(failed(waited.code));
        }
        // Writability only says the connect finished; SO_ERROR holds its outcome, such as
        // ECONNREFUSED.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return fail(failed(errno));
        if (error != 0)
            return fail(failed(error));
    }
    // Reached also when connect succeeded at once; the socket blocks again either way.
    if (!setFlag(fd, O_NONBLOCK, false))
        return fail(failed(errno));
    nonBlocking_ = false;
    return ok();
}

void TcpSocket::Close()
{
    if (handle_ == -1)
        return;
    // Not retried on EINTR: the descriptor is released either way.
    ::close(fdOf(handle_));
    handle_ = -1;
    // Reset so a socket opened again starts in blocking mode, as Open creates it.
    nonBlocking_ = false;
}

SocketResult TcpSocket::Shutdown()
{
    if (!IsOpen())
        return failed(EBADF);
    // shutdown leaves the descriptor open, so another thread blocked in recv on it gets 0 rather
    // than a closed handle.
    return ::shutdown(fdOf(handle_), SHUT_RDWR) == 0 ? ok() : failed(errno);
}

SocketResult TcpSocket::SetNoDelay(bool on)
{
    if (!IsOpen())
        return failed(EBADF);
    const int error = setIntOption(fdOf(handle_), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
    return error == 0 ? ok() : failed(error);
}

SocketResult TcpSocket::SetKeepAlive(bool on, int idleMs, int intervalMs)
{
    if (!IsOpen())
        return failed(EBADF);
    const int fd = fdOf(handle_);
    int error = setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
    // Turning keep-alive off clears only SO_KEEPALIVE; the timing options are left alone.
    if (error == 0 && on) {
#if defined(TCP_KEEPIDLE)
        error = setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds(idleMs));
#elif defined(TCP_KEEPALIVE)
        // Systems that name the idle time TCP_KEEPALIVE take it in seconds too; where neither
        // option exists the system's idle time stays.
        error = setIntOption(fd, IPPROTO_TCP, TCP_KEEPALIVE, keepAliveSeconds(idleMs));
#endif
#if defined(TCP_KEEPINTVL)
        // The first error wins: the interval is set only when the idle time was.
        if (error == 0)
            error = setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds(intervalMs));
#endif
    }
    return error == 0 ? ok() : failed(error);
}

SocketResult TcpSocket::SetReceiveTimeout(int ms)
{
    if (!IsOpen())
        return failed(EBADF);
    const int error = setTimeOption(fdOf(handle_), SO_RCVTIMEO, ms);
    return error == 0 ? ok() : failed(error);
}

SocketResult TcpSocket::SetSendTimeout(int ms)
{
    if (!IsOpen())
        return failed(EBADF);
    const int error = setTimeOption(fdOf(handle_), SO_SNDTIMEO, ms);
    return error == 0 ? ok() : failed(error);
}

SocketResult TcpSocket::SetNonBlocking(bool on)
{
    if (!IsOpen())
        return failed(EBADF);
    if (!setFlag(fdOf(handle_), O_NONBLOCK, on))
        return failed(errno);
    // Tracked here so fromError and ReadToFile know the mode without asking fcntl.
    nonBlocking_ = on;
    return ok();
}

SocketResult TcpSocket::Read(void* buffer, qint64 count)
{
    if (!IsOpen())
        return failed(EBADF);
    // Counts above MaxChunk read at most 1 GiB per call; the caller learns the real amount from
    // count.
    const size_t wanted = size_t(std::clamp<qint64>(count, 0, MaxChunk));
    for (;;) {
        const ssize_t got = ::recv(fdOf(handle_), buffer, wanted, 0);
        if (got >= 0)
            return ok(got);
        if (errno != EINTR)
            return fromError(errno, 0);
    }
}

// --- received bytes straight into a file -------------------------------

SocketFileChannel::SocketFileChannel()
{
#ifdef __linux__
    int fds[2];
    // Both ends are close-on-exec and non-blocking from creation; on failure the handles stay -1
    // and Available() is false.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // A larger pipe moves more per call; the system's default is 64 KiB, and
    // a refusal (the user's pipe quota) leaves it at that.
    ::fcntl(fds[1], F_SETPIPE_SZ, int(PipeSize));
    // The size is read back because the system may round it or refuse the larger one. It bounds
    // each receive, so the pipe can always hold what one splice takes from the socket.
    const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (capacity <= 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    readHandle_ = fds[0];
    writeHandle_ = fds[1];
    capacity_ = capacity;
#endif
}

SocketFileChannel::~SocketFileChannel()
{
    // Both handles are set together, so testing the read end covers the pair.
    if (readHandle_ != -1) {
        ::close(fdOf(readHandle_));
        ::close(fdOf(writeHandle_));
    }
}

int SocketFileChannel::drainInto(QFile& file, qint64 offset, qint64 count)
{
    int error = 0;
#ifdef __linux__
    // Splices the pipe into the file at an explicit offset (at), so the file's own position is
    // never used or moved.
    while (count > 0 && error == 0 && !copyOut_) {
        loff_t at = offset;
        const ssize_t moved = ::splice(fdOf(readHandle_), nullptr, file.handle(), &at, size_t(count), SPLICE_F_MOVE);
        if (moved > 0) {
            offset += moved;
            count -= moved;
        } else if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
            // copyOut_ stays set for the channel's life, so later receives into any file skip
            // splice.
            copyOut_ = true; // a file system without splice: copied from here on
        } else if (moved < 0 && errno != EINTR) {
            // The remaining bytes stay in the pipe; the loop below then drains and drops them.
            error = errno;
        } else if (moved == 0) {
            error = EIO; // the pipe holds fewer bytes than it took: cannot happen
        }
    }
#endif
    // The copy for a file that takes no splice; after a failure the same
    // loop only empties the pipe, so the next receive finds it empty.
    char buffer[16 * 1024];
    // Once error is set the pwrite loop is skipped, so this only empties the pipe; a pipe that
    // ends before count gives the error already held, or EIO.
    while (count > 0) {
        const ssize_t got = ::read(fdOf(readHandle_), buffer, size_t(std::min<qint64>(count, sizeof buffer)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return error != 0 ? error : EIO;
        count -= got;
        for (ssize_t done = 0; error == 0 && done < got;) {
            const ssize_t put = ::pwrite(file.handle(), buffer + done, size_t(got - done), off_t(offset));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                // A pwrite that writes nothing is taken as a full disk, ENOSPC.
                error = put < 0 ? errno : ENOSPC;
                break;
            }
            done += put;
            offset += put;
        }
    }
    return error;
}

SocketResult TcpSocket::ReadToFile(SocketFileChannel& channel, QFile& file, qint64 offset, qint64 count, int& fileError)
{
    fileError = 0;
    // Without a channel, an open socket and an open file nothing can move, so EBADF comes first.
    if (!IsOpen() || file.handle() < 0 || !channel.Available())
        return failed(EBADF);
    // A blocking socket's splice waits for the whole count.
    if (!nonBlocking_ || offset < 0)
        return failed(EINVAL);
#ifdef __linux__
    // Capped at the pipe's capacity: the pipe starts each receive empty, so one splice never takes
    // more than it can hold.
    const size_t wanted = size_t(std::clamp<qint64>(count, 0, channel.capacity_));
    for (;;) {
        // SPLICE_F_NONBLOCK keeps the pipe from blocking; the socket is non-blocking itself, so an
        // empty socket gives EAGAIN and fromError reports WouldBlock.
        const ssize_t got = ::splice(
            fdOf(handle_), nullptr, fdOf(channel.writeHandle_), nullptr, wanted, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got >= 0) {
            // got 0 is the peer's close; drainInto then moves nothing and returns 0. A file error
            // leaves the receive Ok, as the header promises.
            fileError = channel.drainInto(file, offset, got);
            return ok(got);
        }
        if (errno != EINTR)
            return fromError(errno, 0);
    }
#else
    Q_UNUSED(count);
    return failed(ENOSYS);
#endif
}

SocketResult TcpSocket::Write(const void* data, qint64 count)
{
    if (!IsOpen())
        return failed(EBADF);
    // Capped like Read; count reports how much went out.
    const size_t wanted = size_t(std::clamp<qint64>(count, 0, MaxChunk));
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE; where it is 0, the
        // socket's SO_NOSIGPIPE does that.
        const ssize_t sent = ::send(fdOf(handle_), data, wanted, MSG_NOSIGNAL);
        if (sent >= 0)
            return ok(sent);
        if (errno != EINTR)
            return fromError(errno, 0);
    }
}

SocketResult TcpSocket::SendFile(QFile& file, qint64 offset, qint64 count)
{
    if (!IsOpen() || file.handle() < 0)
        return failed(EBADF);
    if (offset < 0 || count < 0)
        return failed(EINVAL);
#ifdef __linux__
    // Lives across the whole loop; its destructor restores the mask on every return.
    SigpipeBlocked guard;
    qint64 done = 0;
    while (done < count) {
        // sendfile gets its own offset pointer, rebuilt from done each pass, so the file's
        // position stays put. A 3 GiB range needs at least three calls of up to 1 GiB.
        off_t at = off_t(offset + done);
        const ssize_t sent = ::sendfile(fdOf(handle_), file.handle(), &at, size_t(std::min(count - done, MaxChunk)));
        if (sent > 0) {
            done += sent;
            continue;
        }
        // sendfile returns 0 when the file ends before offset + count.
        if (sent == 0)
            return {SocketStatus::EndOfFile, 0, done};
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EPIPE)
            guard.Raised();
        // Files the system cannot send from directly go the long way.
        if ((error == EINVAL || error == ENOSYS) && done == 0)
            return internal::SendFileByCopy(*this, file, offset, count);
        // EAGAIN becomes WouldBlock or TimedOut by the socket's mode, with the bytes already sent.
        return fromError(error, done);
    }
    return ok(done);
#else
    return internal::SendFileByCopy(*this, file, offset, count);
#endif
}

// Reads with pread at offset + done, so the file's position is untouched, and hands each chunk to
// WriteAll.
SocketResult internal::SendFileByCopy(TcpSocket& socket, QFile& file, qint64 offset, qint64 count)
{
    if (!socket.IsOpen() || file.handle() < 0)
        return failed(EBADF);
    if (offset < 0 || count < 0)
        return failed(EINVAL);
    const auto buffer = std::make_unique<char[]>(CopyBufferSize);
    qint64 done = 0;
    while (done < count) {
        const ssize_t got = ::pread(
            file.handle(), buffer.get(), size_t(std::min(count - done, CopyBufferSize)), off_t(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return failed(errno, done);
        }
        if (got == 0)
            return {SocketStatus::EndOfFile, 0, done};
        const SocketResult sent = socket.WriteAll(buffer.get(), got);
        // WriteAll's count is added even when it failed part way, so done stays exact.
        done += sent.count;
        if (!sent.Ok())
            return {sent.status, sent.code, done};
    }
    return ok(done);
}

SocketResult TcpSocket::BytesAvailable() const
{
    if (!IsOpen())
        return failed(EBADF);
    int available = 0;
    // FIONREAD gives the bytes queued for reading; they are returned in count.
    if (::ioctl(fdOf(handle_), FIONREAD, &available) != 0)
        return failed(errno);
    return ok(available);
}

WaitResult TcpSocket::WaitReadable(int timeoutMs, SocketWaker* waker) const
{
    if (!IsOpen())
        return {WaitStatus::Failed, EBADF};
    return waitReadable(fdOf(handle_), waker, timeoutMs);
}

WaitResult TcpSocket::WaitWritable(int timeoutMs, SocketWaker* waker) const
{
    if (!IsOpen())
        return {WaitStatus::Failed, EBADF};
    // The same wait as for reading, asking poll for room to write.
    return waitReadable(fdOf(handle_), waker, timeoutMs, POLLOUT);
}

SocketAddress TcpSocket::PeerAddress() const
{
    sockaddr_in sa {};
    socklen_t size = sizeof sa;
    // A closed or unconnected socket, or a peer that is not IPv4, gives the zero address.
    if (!IsOpen() || ::getpeername(fdOf(handle_), reinterpret_cast<sockaddr*>(&sa), &size) != 0
        || sa.sin_family != AF_INET)
        return {};
    return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

// --- listener ----------------------------------------------------------

TcpListener::~TcpListener()
{
    Close();
}

// The source keeps no handle and port 0, so its destructor closes nothing.
TcpListener::TcpListener(TcpListener&& other) noexcept
    : handle_(std::exchange(other.handle_, -1))
    , port_(std::exchange(other.port_, 0))
{
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept
{
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, -1);
        port_ = std::exchange(other.port_, 0);
    }
    return *this;
}

SocketResult TcpListener::Listen(const SocketAddress& at, int backlog)
{
    Close();
    const int fd = newTcpSocket();
    if (fd < 0)
        return failed(errno);
    // Stored before setup so Close releases the descriptor on any failure below.
    handle_ = fd;
    const sockaddr_in sa = toSockaddr(at);
    sockaddr_in bound {};
    socklen_t size = sizeof bound;
    // Address reuse must be set before bind to take effect.
    int error = setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (error == 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        error = errno;
    // A negative backlog is passed as 0.
    if (error == 0 && ::listen(fd, std::max(backlog, 0)) != 0)
        error = errno;
    // Reads back the port actually bound, which is the system's choice when port 0 was asked for.
    if (error == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        error = errno;
    // Never blocks in accept, even when a connection left between the wait and the accept.
    if (error == 0 && !setFlag(fd, O_NONBLOCK, true))
        error = errno;
    if (error != 0) {
        Close();
        return failed(error);
    }
    // port_ is set only after every step succeeded; Close left it 0 otherwise.
    port_ = ntohs(bound.sin_port);
    return ok();
}

void TcpListener::Close()
{
    if (handle_ == -1)
        return;
    ::close(fdOf(handle_));
    handle_ = -1;
    port_ = 0;
}

SocketResult TcpListener::Accept(TcpSocket& accepted, int timeoutMs, SocketWaker* waker)
{
    if (!IsOpen())
        return failed(EBADF);
    // One deadline across the loop: retries after temporary accept errors only use the time still
    // left.
    const Deadline deadline(timeoutMs);
    for (;;) {
        // RemainingMs gives -1 without a limit and 0 once it passed, so the last round looks once
        // and reports TimedOut.
        const WaitResult waited = waitReadable(fdOf(handle_), waker, deadline.RemainingMs());
        switch (waited.status) {
        case WaitStatus::Readable:
            break;
        case WaitStatus::Woken:
            return {SocketStatus::Woken, 0, 0};
        case WaitStatus::TimedOut:
            return {SocketStatus::TimedOut, ETIMEDOUT, 0};
        case WaitStatus::Failed:
            return failed(waited.code);
        }
#ifdef SOCK_CLOEXEC
        const int fd = ::accept4(fdOf(handle_), nullptr, nullptr, SOCK_CLOEXEC);
#else
        const int fd = ::accept(fdOf(handle_), nullptr, nullptr);
#endif
        if (fd < 0) {
            // The listener is non-blocking, so a connection gone since poll gives an error here
            // rather than a blocked accept; the loop waits again.
            if (isTemporaryAcceptError(errno))
                continue;
            return failed(errno);
        }
        // Wrapped before setup so any failed step below closes the descriptor through the
        // destructor.
        TcpSocket socket(fd);
        // Some systems hand the listener's non-blocking mode down.
        bool good = setCloseOnExec(fd) && setFlag(fd, O_NONBLOCK, false);
#ifdef SO_NOSIGPIPE
        good = good && setIntOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1) == 0;
#endif
        // errno still holds the failed call's error; nothing else ran after it.
        if (!good)
            return failed(errno);
        // accepted changes only on success; a socket it held before is closed by the move
        // assignment.
        accepted = std::move(socket);
        return ok();
    }
}

// No wait: the listener is non-blocking, so an empty queue gives EAGAIN, reported as WouldBlock.
SocketResult TcpListener::AcceptNow(TcpSocket& accepted)
{
    if (!IsOpen())
        return failed(EBADF);
    for (;;) {
#ifdef SOCK_CLOEXEC
        const int fd = ::accept4(fdOf(handle_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
        const int fd = ::accept(fdOf(handle_), nullptr, nullptr);
#endif
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return {SocketStatus::WouldBlock, EWOULDBLOCK, 0};
            if (isTemporaryAcceptError(error))
                continue;
            return failed(error);
        }
        TcpSocket socket(fd);
        // Repeats what accept4 set, and is the only place the mode is set where accept is used.
        bool good = setCloseOnExec(fd) && setFlag(fd, O_NONBLOCK, true);
#ifdef SO_NOSIGPIPE
        good = good && setIntOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1) == 0;
#endif
        if (!good)
            return failed(errno);
        // Recorded so later reads and writes report WouldBlock rather than TimedOut.
        socket.nonBlocking_ = true;
        accepted = std::move(socket);
        return ok();
    }
}

// --- names -------------------------------------------------------------

bool ParseIPv4(const QString& text, quint32& ip)
{
    const QByteArray name = text.toUtf8();
    in_addr dotted {};
    if (name.contains('\0') || ::inet_pton(AF_INET, name.constData(), &dotted) != 1)
        return false;
    ip = ntohl(dotted.s_addr);
    return true;
}

SocketResult LookUpIPv4(const QString& host, quint32& ip)
{
    // ip is 0 after any failure.
    ip = 0;
    const QByteArray name = host.toUtf8();
    // A name with a NUL is refused without asking the resolver, for the same reason as in
    // ParseIPv4.
    if (name.contains('\0'))
        return {SocketStatus::LookUpFailed, EAI_NONAME, 0};
    if (ParseIPv4(host, ip))
        return ok();
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    // EAI_SYSTEM means the error is in errno, so it is reported as Failed and ErrorText uses the
    // system's text.
    if (code == EAI_SYSTEM)
        return failed(errno);
    if (code != 0)
        return {SocketStatus::LookUpFailed, code, 0};
    bool any = false;
    // Takes the first IPv4 entry; any further ones are ignored.
    for (const addrinfo* each = found; each != nullptr && !any; each = each->ai_next) {
        if (each->ai_family == AF_INET && each->ai_addr != nullptr) {
            ip = ntohl(reinterpret_cast<const sockaddr_in*>(each->ai_addr)->sin_addr.s_addr);
            any = true;
        }
    }
    ::freeaddrinfo(found);
    // A resolved name with no IPv4 address counts as not found.
    return any ? ok() : SocketResult {SocketStatus::LookUpFailed, EAI_NONAME, 0};
}

} // namespace velkaro::platform

#endif // _WIN32
