#pragma once
// The kernel's account of a process's memory (/proc/PID/status), for the
// benchmarks' figures.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace velkaro::bench {

// A field such as "VmRSS:" or "VmHWM:" in KiB, of Pid ("self" by default);
// -1 where the system does not say.
inline qint64 ProcessStatusKiB(const char* field, const QString& pid = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.sliced(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace velkaro::bench
