/*
 * Turns session-end requests and, on Unix, SIGTERM and SIGINT into calls to Report, which runs the
 * subscribed wake-ups on the noticing thread and then emits Requested on the object's own thread.
 * One instance, parented to the application object, is kept in a pointer guarded by instanceMutex;
 * the first Instance() creates it and starts the signal watch once per process. The signal handler
 * only records the signal and wakes a detached watcher thread, which reports through that guarded
 * pointer, so a signal that arrives while no instance exists is not reported. After Requested for
 * a signal, deliver ends the process with that signal's default action unless
 * SetSignalEndsProgram(false) was called.
 */
#include "platform/Termination.h"

#include "platform/Socket.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>

#include <atomic>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#endif

namespace velkaro::platform {

namespace {

std::mutex instanceMutex;
TerminationRequests* instance = nullptr; // guarded by instanceMutex

// The lock is held across Report, so the destructor, which takes the same lock, cannot finish and
// free the members while the watcher thread is still reporting.
void reportToInstance(TerminationReason reason)
{
    const std::lock_guard lock(instanceMutex);
    if (instance != nullptr)
        instance->Report(reason);
}

#ifdef Q_OS_UNIX
// The handler may only do what is safe in a signal handler: it wakes the
// watcher thread, which does the rest.
constexpr int Watched[] = {SIGTERM, SIGINT};
SocketWaker* signalWaker = nullptr; // made once, never freed
std::atomic<bool> signalPending = false;
std::atomic<int> lastSignal = 0;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Restoring the default action before raising makes the process end as that signal ends it, for
// example killed by SIGTERM, rather than with an exit code.
void endAs(int signal)
{
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

extern "C" void onTerminate(int signal)
{
    // Signal() on the waker may change errno, and the interrupted code may read errno after the
    // handler returns, so it is restored on every path.
    const int savedErrno = errno;
    lastSignal = signal;
    // The first signal finds the flag false and wakes the watcher. A second signal that comes
    // before deliver clears the flag finds it true and ends the process at once.
    if (signalPending.exchange(true))
        endAs(signal); // the first request has not been handled yet: end now
    else
        signalWaker->Signal();
    errno = savedErrno;
}

void watchSignals()
{
    // The waker is created before the handlers are installed, so the handler never runs with a
    // null waker.
    signalWaker = new SocketWaker;
    std::thread([] {
        for (;;) {
            const WaitResult result = signalWaker->Wait(NoTimeLimit);
            // A failed wait ends the watcher for good; results other than Failed and Woken just
            // wait again.
            if (result.status == WaitStatus::Failed)
                return;
            if (result.status == WaitStatus::Woken)
                reportToInstance(TerminationReason::Signal);
        }
    }).detach();
    struct sigaction action { };
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    // Interrupted calls are restarted: the program learns of the request
    // through its wake-up, not through a failing call.
    action.sa_flags = SA_RESTART;
    for (const int signal : Watched)
        sigaction(signal, &action, nullptr);
}

#endif

void startWatching()
{
#ifdef Q_OS_UNIX
    static std::once_flag once;
    // Instance() can create a new object after the old one is destroyed with its application, and
    // call_once keeps the watcher thread and the handlers from being set up a second time.
    std::call_once(once, watchSignals);
#endif
}

} // namespace

TerminationRequests* TerminationRequests::Instance()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return nullptr;
    const std::lock_guard lock(instanceMutex);
    if (instance == nullptr) {
        instance = new TerminationRequests;
        // Because the object is parented to the application, it is destroyed with it, and its
        // destructor then clears the pointer.
        instance->setParent(app);
        startWatching();
    }
    return instance;
}

TerminationRequests::TerminationRequests()
{
#ifndef QT_NO_SESSIONMANAGER
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Emitted on the GUI thread while the session manager waits for the
        // answer, so the links are closed before the session goes.
        connect(gui, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { Report(TerminationReason::SessionEnd); });
    }
#endif
}

TerminationRequests::~TerminationRequests()
{
    const std::lock_guard lock(instanceMutex);
    if (instance == this)
        instance = nullptr;
}

int TerminationRequests::Subscribe(std::function<void()> wake)
{
    const std::lock_guard lock(mutex_);
    const int ticket = nextTicket_++;
    wakes_.emplace(ticket, std::move(wake));
    return ticket;
}

void TerminationRequests::Unsubscribe(int ticket)
{
    const std::lock_guard lock(mutex_);
    wakes_.erase(ticket);
}

void TerminationRequests::SetSignalEndsProgram(bool value)
{
    const std::lock_guard lock(mutex_);
    signalEndsProgram_ = value;
}

void TerminationRequests::Report(TerminationReason reason)
{
    {
        const std::lock_guard lock(mutex_);
        // The wake-ups run under mutex_, so Unsubscribe waits for a running wake-up to finish. A
        // wake-up that calls Subscribe or Unsubscribe would block on this same mutex.
        for (const auto& [ticket, wake] : wakes_)
            wake();
    }
    // The watcher thread always takes the queued path, so deliver runs only once the owning
    // thread's event loop runs.
    if (QThread::currentThread() == thread())
        deliver(reason);
    else
        QMetaObject::invokeMethod(
            this, [this, reason] { deliver(reason); }, Qt::QueuedConnection);
}

void TerminationRequests::deliver(TerminationReason reason)
{
    emit Requested(reason);
    if (reason != TerminationReason::Signal)
        return;
#ifdef Q_OS_UNIX
    bool ends = false;
    {
        const std::lock_guard lock(mutex_);
        ends = signalEndsProgram_;
    }
    // When ending is on, endAs does not return. The flag is cleared only when ending is off, so a
    // later signal is reported again instead of ending the process at once.
    if (ends)
        endAs(lastSignal);
    signalPending = false;
#endif
}

void TerminationRequests::EndIfSignalled()
{
#ifdef Q_OS_UNIX
    bool ends = false;
    {
        const std::lock_guard lock(mutex_);
        ends = signalEndsProgram_;
    }
    // lastSignal stays 0 until the handler stores a watched signal in it.
    if (ends && lastSignal != 0)
        endAs(lastSignal);
#endif
}

QString TerminationRequests::LastSignalName()
{
#ifdef Q_OS_UNIX
    switch (lastSignal.load()) {
    case 0:
        return {};
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    }
#endif
    return {};
}

} // namespace velkaro::platform
