// VelkaroAppServer: the application server of the update client's link.
// See ServerSettings.h for its settings and AppServer.h for how it serves.

#include "appserver/AppServer.h"
#include "appserver/ServerSettings.h"
#include "platform/Errors.h"
#include "platform/Service.h"
#include "platform/Socket.h"
#include "platform/Termination.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <cstdio>
#include <thread>

#ifndef VELKARO_VERSION
// --version prints this text when the build gives no version.
#define VELKARO_VERSION "0"
#endif

using namespace velkaro;

namespace {

// Writes the UTF-8 bytes and flushes at once, so the text is out before main returns its exit
// code.
void print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    // Skips argv[0], as ParseCommandLine wants only the arguments; each is decoded with the local
    // encoding.
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    TCommandLine commandLine;
    try {
        commandLine = ParseCommandLine(arguments);
    } catch (const Exception& e) {
        print(stderr, QStringLiteral("VelkaroAppServer: %1\n").arg(e.Message()));
        // Exit 2 for a bad command line, 1 for a server that could not start, 0 otherwise.
        return 2;
    }
    if (commandLine.action == TCommandLine::Action::Help) {
        print(stdout, UsageText());
        return 0;
    }
    if (commandLine.action == TCommandLine::Action::Version) {
        print(stdout, QStringLiteral("VelkaroAppServer %1\n").arg(QLatin1String(VELKARO_VERSION)));
        return 0;
    }

    TServerLog log(commandLine.settings.logLevel);
    const QString& folder = commandLine.settings.releaseFolder;
    if (!QFileInfo(folder).isDir()) {
        log.Write(
            LogLevel::Errors, QStringLiteral("the release folder %1 does not exist or is not a folder").arg(folder));
        return 1;
    }

    TAppServer server(commandLine.settings, log);
    try {
        // Binds before the loop runs, so Port below reports the real port even for port 0, and a
        // failure to bind ends with 1.
        server.Listen();
    } catch (const Exception& e) {
        log.Write(LogLevel::Errors, e.Message());
        return 1;
    }

    // SIGTERM and SIGINT wake a watcher, which stops the server; SIGHUP
    // wakes it to read the settings again. The server never runs in a
    // signal handler, and a signal ends nothing by itself.
    QCoreApplication app(argc, argv);
    platform::TerminationRequests* requests = platform::TerminationRequests::Instance();
    requests->SetSignalEndsProgram(false);
    platform::SocketWaker wakeWatcher;
    // Requested is set by a termination signal, finished once Run has returned; a wake with
    // neither set can only be SIGHUP.
    std::atomic<bool> requested = false;
    std::atomic<bool> finished = false;
    const int ticket = requests->Subscribe([&] {
        requested = true;
        wakeWatcher.Signal();
    });
    QString hangupError;
    if (!platform::WatchHangupSignal(wakeWatcher, &hangupError))
        log.Write(LogLevel::Errors, QStringLiteral("SIGHUP cannot be watched: %1").arg(hangupError));
    std::thread watcher([&] {
        for (;;) {
            wakeWatcher.Wait(platform::NoTimeLimit);
            if (requested || finished)
                break;
            log.Write(LogLevel::Errors, QStringLiteral("SIGHUP received: reading the settings again"));
            try {
                // The whole command line is parsed again, so Reload gets the file as it is now
                // with the options still winning; a file that fails keeps the settings in force.
                server.Reload(ParseCommandLine(arguments).settings);
            } catch (const Exception& e) {
                log.Write(LogLevel::Errors, QStringLiteral("the settings in force stay: %1").arg(e.Message()));
            }
        }
        if (requested) {
            log.Write(
                LogLevel::Errors, QStringLiteral("%1 received").arg(platform::TerminationRequests::LastSignalName()));
            platform::NotifyServiceManager(QStringLiteral("STOPPING=1"));
        }
        // Reached on a termination signal and also after Run has returned, the wake then coming
        // from finished.
        server.Stop();
    });
    // Listening already: a client that comes now waits in the queue until
    // the loop runs.
    platform::NotifyServiceManager(QStringLiteral("READY=1\nSTATUS=listening on port %1").arg(server.Port()));
    // Runs the event loops until the watcher's Stop ends them.
    server.Run();
    finished = true;
    // Wakes the watcher so that it leaves its loop and join returns.
    wakeWatcher.Signal();
    watcher.join();
    // Both are undone only after the watcher has ended, so no handler touches wakeWatcher once it
    // is gone.
    platform::StopWatchingHangupSignal();
    requests->Unsubscribe(ticket);
    return 0;
}
