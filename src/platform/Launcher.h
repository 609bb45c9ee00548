#pragma once
// Starting another program: detached, without a shell, not waited for, or
// watched for a while after its start.

#include <QList>
#include <QString>

namespace velkaro::platform {

enum class StartOutcome {
    Started, // running, or ended well within the watch
    NotStarted, // it could not be started at all
    Failed, // it ended within the watch with a non-zero exit code or a signal
};

class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts the program at Path (on POSIX it is first made executable).
    // Returns whether it started; callers may ignore the result.
    virtual bool Open(const QString& path) = 0;
    // Starts the program like Open and waits up to Seconds for it to end
    // (blocking the caller); a program still running then goes on, also
    // after the caller ends.
    virtual StartOutcome StartWatched(const QString& path, int seconds)
    {
        (void)seconds;
        return Open(path) ? StartOutcome::Started : StartOutcome::NotStarted;
    }
};

Launcher& Programs();
// Installs a launcher (not owned); null restores the real one.
void SetLauncher(Launcher* launcher);

class RecordingLauncher : public Launcher {
public:
    bool Open(const QString& path) override
    {
        opened.append(path);
        return succeed;
    }
    StartOutcome StartWatched(const QString& path, int seconds) override
    {
        watchedSeconds.append(seconds);
        if (!Open(path))
            return StartOutcome::NotStarted;
        return failWatched.contains(path) && failWatched.removeOne(path) ? StartOutcome::Failed : StartOutcome::Started;
    }
    QList<QString> opened;
    QList<int> watchedSeconds;
    QList<QString> failWatched; // each entry: one watched start of that path ends in failure
    bool succeed = true;
};

} // namespace velkaro::platform
