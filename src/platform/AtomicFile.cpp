#include "platform/AtomicFile.h"

#include "platform/FileSync.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velkaro::platform {

namespace {

// Writes all of Count bytes at the handle's position; false with errno set
// when the system refuses more. The system's own write is used so that the
// reason of a refusal after a partial write is not lost.
bool writeAll(int handle, const char* data, qint64 count)
{
    while (count > 0) {
#ifdef _WIN32
        const int n = ::_write(handle, data, unsigned(std::min<qint64>(count, 1 << 30)));
#else
        const ssize_t n = ::write(handle, data, size_t(std::min<qint64>(count, 1 << 30)));
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        count -= n;
    }
    return true;
}

} // namespace

AtomicFile::AtomicFile(const QString& path)
    : file_(path)
{
}

AtomicFile::~AtomicFile()
{
    if (file_.isOpen())
        file_.cancelWriting();
}

bool AtomicFile::fail()
{
    if (error_.isEmpty())
        error_ = file_.errorString();
    if (file_.isOpen())
        file_.cancelWriting();
    return false;
}

bool AtomicFile::Open()
{
    if (QFileInfo(file_.fileName()).isDir()) {
        error_ = QStringLiteral("Is a directory");
        return false;
    }
    // Unbuffered, so every refused write is seen here: a buffered save file
    // can commit a cut-off file without reporting it.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail();
    return true;
}

bool AtomicFile::WriteFrom(QIODevice& source)
{
    QByteArray piece(qsizetype(1) << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = source.read(piece.data(), piece.size());
        if (n == 0)
            return true;
        if (n < 0) {
            readFailed_ = true;
            error_ = source.errorString();
            return fail();
        }
        if (!Write(piece.constData(), n))
            return false;
    }
}

bool AtomicFile::Write(const char* data, qint64 count)
{
    if (!writeAll(file_.handle(), data, count)) {
        error_ = qt_error_string(errno);
        return fail();
    }
    // Large files are handed to the disk block by block while they are
    // being written, so the flush before the rename has little left to do.
    StartWriteBack(file_.handle(), written_, written_ + count);
    written_ += count;
    return true;
}

bool AtomicFile::Commit()
{
    if (!file_.flush() || !SyncFile(file_.handle(), error_))
        return fail();
    if (!file_.commit()) {
        error_ = file_.errorString();
        renameFailed_ = file_.error() == QFileDevice::RenameError;
        return false;
    }
    if (!SyncFolderOf(file_.fileName(), error_))
        return false;
    return true;
}

} // namespace velkaro::platform
