/*
 * Thin wrappers over the system's file calls. Each one picks the Windows or POSIX call at compile
 * time and turns errno, or the last Windows error, into the reason text. StartWriteBack acts only
 * on Linux and SyncFolderOf only outside Windows; elsewhere they do nothing.
 */
#include "platform/FileSync.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velkaro::platform {

void StartWriteBack(int handle, qint64 before, qint64 after)
{
#ifdef __linux__
    // Both ends round down to whole blocks, so only blocks this growth finished are started: with
    // 8 MiB blocks, 5 to 20 MiB starts 0 to 16 MiB, and a later 20 to 30 MiB starts 16 to 24 MiB.
    const qint64 start = before / WriteBackBlock * WriteBackBlock;
    const qint64 end = after / WriteBackBlock * WriteBackBlock;
    // Growth inside one block, such as 9 to 12 MiB, gives start equal to end, and no call is made.
    if (handle >= 0 && end > start)
        ::sync_file_range(handle, start, end - start, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(handle);
    Q_UNUSED(before);
    Q_UNUSED(after);
#endif
}

bool SyncFile(int handle, QString& reason)
{
#ifdef _WIN32
    const bool synced = ::_commit(handle) == 0;
#else
    const bool synced = ::fsync(handle) == 0;
#endif
    if (!synced)
        reason = qt_error_string(errno);
    return synced;
}

bool RenameOver(const QString& from, const QString& to, QString& reason)
{
#ifdef _WIN32
    // MOVEFILE_WRITE_THROUGH makes the move return only once it is flushed, which is why
    // SyncFolderOf has nothing to do on Windows.
    const bool renamed = ::MoveFileExW(reinterpret_cast<const wchar_t*>(from.utf16()),
        reinterpret_cast<const wchar_t*>(to.utf16()), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!renamed)
        reason = qt_error_string(int(::GetLastError()));
    return renamed;
#else
    // On POSIX, rename replaces an existing To in one step, and the names are encoded with
    // QFile::encodeName.
    const bool renamed = ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    if (!renamed)
        reason = qt_error_string(errno);
    return renamed;
#endif
}

bool SyncFolderOf(const QString& path, QString& reason)
{
#ifdef _WIN32
    Q_UNUSED(path);
    Q_UNUSED(reason);
    return true;
#else
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // The folder is opened only to get a handle that fsync can act on; O_DIRECTORY makes the open
    // fail when the path is not a folder.
    const int handle = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) {
        reason = qt_error_string(errno);
        return false;
    }
    // Some file systems cannot sync a folder at all; they say so with
    // EINVAL, and there is nothing more to be had from them.
    const bool synced = ::fsync(handle) == 0 || errno == EINVAL;
    if (!synced)
        reason = qt_error_string(errno);
    ::close(handle);
    return synced;
#endif
}

} // namespace velkaro::platform
