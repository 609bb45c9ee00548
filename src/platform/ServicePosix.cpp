/*
 * POSIX versions of the service helpers, compiled only outside Windows. RaiseDescriptorLimit works
 * on RLIMIT_NOFILE. It first asks for the wanted soft limit, lifting the hard limit to match; if
 * refused, it settles for the hard limit. SpareDescriptor holds one read-only /dev/null
 * descriptor. The hang-up watch keeps its SocketWaker in an atomic pointer that the signal handler
 * reads.
 */
#include "platform/Service.h"

#ifndef _WIN32

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef VELKARO_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace velkaro::platform {

namespace {

qint64 fromRlim(rlim_t value)
{
    // RLIM_INFINITY maps to -1, the value DescriptorLimit also uses for unknown.
    return value == RLIM_INFINITY ? -1 : qint64(value);
}

// Atomic, so the handler, which can interrupt any code, reads either the whole old pointer or the
// whole new one.
std::atomic<SocketWaker*> hangupWaker = nullptr;

void onHangup(int)
{
    // Signal keeps errno for the code the signal interrupted.
    if (SocketWaker* waker = hangupWaker.load())
        waker->Signal();
}

} // namespace

DescriptorLimit RaiseDescriptorLimit(qint64 wanted)
{
    DescriptorLimit result;
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = errno;
        return result;
    }
    const bool softUnlimited = limit.rlim_cur == RLIM_INFINITY;
    // The limits stay as they are when the soft limit is unlimited, when wanted is zero or less,
    // or when wanted is no higher than the current soft limit.
    if (!softUnlimited && wanted > 0 && rlim_t(wanted) > limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = rlim_t(wanted);
        // Example: soft 1024, hard 4096, wanted 65536. The first call asks for 65536/65536, which
        // needs the right to raise the hard limit; if refused, the second asks for 4096 with hard
        // 4096.
        if (limit.rlim_max != RLIM_INFINITY && raised.rlim_cur > limit.rlim_max)
            raised.rlim_max = raised.rlim_cur;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            // Without the right to pass the hard limit, go as far as it.
            result.error = errno;
            raised = limit;
            raised.rlim_cur
                = limit.rlim_max == RLIM_INFINITY ? rlim_t(wanted) : std::min(rlim_t(wanted), limit.rlim_max);
            // Error keeps the first refusal's errno unless the fallback is refused too. No second
            // call is made when the capped value is not above the current soft limit.
            if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) != 0)
                result.error = errno;
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    result.soft = fromRlim(limit.rlim_cur);
    result.hard = fromRlim(limit.rlim_max);
    return result;
}

SpareDescriptor::SpareDescriptor()
{
    Take();
}

SpareDescriptor::~SpareDescriptor()
{
    Release();
}

void SpareDescriptor::Release()
{
    if (handle_ == -1)
        return;
    ::close(int(handle_));
    handle_ = -1;
}

bool SpareDescriptor::Take()
{
    if (handle_ != -1)
        return true;
    // Any descriptor serves as the spare; O_CLOEXEC keeps it out of programs the process starts.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    handle_ = fd;
    return true;
}

bool NotifyServiceManager(const QString& state)
{
#ifdef VELKARO_HAVE_SYSTEMD
    // sd_notify returns 0 when no notification socket was given and a negative value on failure,
    // and both read as false.
    return ::sd_notify(0, state.toUtf8().constData()) > 0;
#else
    Q_UNUSED(state);
    return false;
#endif
}

bool WatchHangupSignal(SocketWaker& waker, QString* error)
{
    // The waker is published before the handler is installed, so a signal that arrives right after
    // sigaction already finds it.
    hangupWaker = &waker;
    struct sigaction action { };
    action.sa_handler = onHangup;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls interrupted by SIGHUP resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGHUP, &action, nullptr) != 0) {
        if (error != nullptr)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        hangupWaker = nullptr;
        return false;
    }
    return true;
}

void StopWatchingHangupSignal()
{
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGHUP, &action, nullptr);
    // Cleared only after the default action is back; the handler checks for null in any case.
    hangupWaker = nullptr;
}

} // namespace velkaro::platform

#endif // _WIN32
