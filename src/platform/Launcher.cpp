/*
 * Starts other programs through one process-wide Launcher. Programs returns the one installed with
 * SetLauncher, or else a ProcessLauncher built on first use. ProcessLauncher first makes the file
 * executable. It then either hands the file to QProcess::startDetached or, for a watched POSIX
 * start, spawns it directly and waits on a pidfd for up to the given seconds. On Windows the
 * watched start is the base class's, which opens the program without waiting.
 */
#include "platform/Launcher.h"

#include <QFile>
#include <QProcess>

#ifndef Q_OS_WIN
#include <cerrno>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace velkaro::platform {

namespace {

// A downloaded program arrives as plain bytes; give it the execute bits its
// owner's read bits allow.
bool makeExecutable(const QString& path)
{
#ifndef Q_OS_WIN
    QFile file(path);
    if (!file.exists())
        return false;
    QFile::Permissions p = file.permissions();
    // Execute is added for each class only where read is already set, so mode 0640 becomes 0750.
    if (p & QFile::ReadOwner)
        p |= QFile::ExeOwner | QFile::ExeUser;
    if (p & QFile::ReadGroup)
        p |= QFile::ExeGroup;
    if (p & QFile::ReadOther)
        p |= QFile::ExeOther;
    // The result of the permission change is not checked; only a missing file stops the start.
    file.setPermissions(p);
#endif
    return true;
}

class ProcessLauncher : public Launcher {
public:
    StartOutcome StartWatched(const QString& path, int seconds) override
    {
#ifdef Q_OS_WIN
        return Launcher::StartWatched(path, seconds);
#else
        // When no watch is wanted, this is a plain detached start, whose only outcomes are Started
        // and NotStarted.
        if (seconds <= 0)
            return Open(path) ? StartOutcome::Started : StartOutcome::NotStarted;
        if (!makeExecutable(path))
            return StartOutcome::NotStarted;
        const QByteArray program = QFile::encodeName(path);
        char* const argv[] = {const_cast<char*>(program.constData()), nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, program.constData(), nullptr, nullptr, argv, environ) != 0)
            return StartOutcome::NotStarted;
        // The child's end, as an event to wait for with a time limit.
        const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
        // Without a pidfd the end cannot be waited for, so the spawned program counts as started.
        if (pidfd < 0)
            return StartOutcome::Started;
        pollfd ended {pidfd, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&ended, 1, seconds * 1000);
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        // A timeout (0) or a failed poll leaves the program running or its state unknown, and both
        // count as started.
        if (ready <= 0)
            return StartOutcome::Started;
        int status = 0;
        // The pidfd became readable, so the child has ended and waitpid collects its status at
        // once.
        if (::waitpid(pid, &status, 0) != pid)
            return StartOutcome::Started;
        // exec failing in the child shows as exit code 127.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return StartOutcome::Started;
        // The child exited with a non-zero code or was ended by a signal.
        return StartOutcome::Failed;
#endif
    }

    bool Open(const QString& path) override
    {
        if (!makeExecutable(path))
            return false;
        return QProcess::startDetached(path, {});
    }
};

Launcher*& installed()
{
    // Not owned: whoever calls SetLauncher keeps the launcher alive while it is installed.
    static Launcher* launcher = nullptr;
    return launcher;
}

} // namespace

Launcher& Programs()
{
    static ProcessLauncher real;
    return installed() != nullptr ? *installed() : real;
}

void SetLauncher(Launcher* launcher)
{
    installed() = launcher;
}

} // namespace velkaro::platform
