#pragma once
// What a long-running service needs of the system besides its sockets: room
// for many descriptors, a descriptor kept in reserve for the moment they run
// out, the service manager's notifications, and the hang-up signal that asks
// for the settings to be read again.
//
// POSIX only where the system has the feature; elsewhere the calls do
// nothing and say so (the limits are reported as unknown, notifications are
// not sent, the hang-up signal never comes).

#include "platform/Socket.h"

#include <QString>
#include <QtGlobal>

namespace velkaro::platform {

struct DescriptorLimit {
    qint64 soft = -1; // what the process may open now; -1 when unknown or unlimited
    qint64 hard = -1; // how far the soft limit may be raised
    int error = 0; // why raising failed (errno); 0 when it did not
};

// Raises the process's descriptor limit to Wanted, or as far as the hard
// limit allows when that is lower (a process with the right to do so may go
// beyond the hard limit; one without keeps the limit it has). Never lowers
// the limit. Reports the limits in force afterwards.
DescriptorLimit RaiseDescriptorLimit(qint64 wanted);

// One descriptor held open and given back on request: when accepting fails
// because the process has no descriptors left, releasing the spare makes
// room to accept the waiting client, answer it and close it, so that it is
// refused rather than left in the listening queue while the listener stays
// readable for ever. Owner's thread only.
class SpareDescriptor {
public:
    SpareDescriptor(); // takes one at once, if it can
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    bool Held() const { return handle_ != -1; }
    void Release();
    // Takes a descriptor again; false when none is to be had yet.
    bool Take();

private:
    qintptr handle_ = -1;
};

// Tells the service manager about the service, when one started it with a
// notification socket (systemd's Type=notify, through sd_notify): "READY=1",
// "STOPPING=1", "RELOADING=1", "STATUS=text", one per line. False when no
// manager listens or the system has none; that is not an error.
bool NotifyServiceManager(const QString& state);

// From now on SIGHUP signals Waker (which must outlive the watch) instead of
// ending the process. One watch per process; a second call replaces the
// first. False, with errno's text in Error, when the handler cannot be set.
bool WatchHangupSignal(SocketWaker& waker, QString* error = nullptr);
// SIGHUP ends the process again, as by default.
void StopWatchingHangupSignal();

} // namespace velkaro::platform
