/*
 * Keeps a download's bytes in a temporary file that Create opens under a random six-character
 * suffix; bytes arrive either through Append, which can also hash them, or through Receive, which
 * reads from the socket straight into the file. In both paths size_ marks the logical end, and
 * appended asks the platform to start writing back each new range. fail keeps only the first
 * error, and once an error is set Append refuses more bytes. MoveTo syncs the file, sets
 * permissions, renames it over the target and syncs the folder; the destructor removes the file
 * unless that rename succeeded.
 */
#include "core/FileBytes.h"

#include "core/Exceptions.h"
#include "core/Sha256.h"
#include "core/Streams.h"
#include "platform/FileSync.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

namespace velkaro {

namespace {

QString randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix;
    for (int i = 0; i < 6; ++i)
        suffix += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)]);
    return suffix;
}

} // namespace

std::shared_ptr<TFileBytes> TFileBytes::Create(const QString& folder, const QString& prefix, Hashing hashing)
{
    std::shared_ptr<TFileBytes> bytes(new TFileBytes);
    const QDir dir(folder);
    // A name already taken is tried again with other letters; a folder that
    // refuses new files refuses them all.
    for (int attempt = 0;; ++attempt) {
        bytes->file_.setFileName(dir.absoluteFilePath(prefix + randomSuffix()));
        // NewOnly makes open fail instead of reusing an existing file, so no two objects share one
        // temporary file.
        if (bytes->file_.open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered))
            break;
        // attempt runs from 0 to 16, so at most 17 names are tried; only an OpenError in an
        // existing folder is retried, and any other error throws at once, naming the last file
        // tried.
        if (attempt == 16 || bytes->file_.error() != QFileDevice::OpenError || !dir.exists())
            throw EFCreateError(
                QString::fromLatin1(msg::FCreateError).arg(bytes->file_.fileName(), bytes->file_.errorString()));
    }
    bytes->path_ = bytes->file_.fileName();
    // Without hashing hash_ stays null, which is also one of the conditions Receives needs for
    // direct socket reads.
    if (hashing == Hashing::Sha256)
        bytes->hash_ = std::make_unique<release::Sha256>();
    return bytes;
}

TFileBytes::~TFileBytes()
{
    file_.close();
    // After a successful MoveTo path_ names the target, so skipping the removal keeps the
    // installed file.
    if (!moved_)
        QFile::remove(path_);
}

bool TFileBytes::fail(QString reason)
{
    // Later failures return false without overwriting the reason, so ErrorString reports the first
    // cause.
    if (error_.isEmpty())
        error_ = std::move(reason);
    return false;
}

bool TFileBytes::Append(QByteArrayView bytes)
{
    // A non-empty digest_ means Sha256Hex has closed the hash, so further bytes would not be
    // covered by it.
    if (!error_.isEmpty() || !file_.isOpen() || !digest_.isEmpty())
        return false;
    // Bytes received straight into the file did not move its position.
    if (file_.pos() != size_ && !file_.seek(size_))
        return fail(file_.errorString());
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = file_.write(bytes.data() + done, bytes.size() - done);
        // A write returning 0 gives no system error text, so it is reported as a full disk
        // (ENOSPC).
        if (n <= 0)
            return fail(n < 0 ? file_.errorString() : qt_error_string(ENOSPC));
        done += n;
    }
    if (hash_)
        hash_->Add(bytes);
    // size_ grows only once every byte of the view is written; a failed write leaves it at the
    // previous end.
    appended(bytes.size());
    return true;
}

void TFileBytes::appended(qint64 count)
{
    // The disk writes each block as soon as it is whole, while the rest
    // arrives, so the sync before the rename has little left to do.
    platform::StartWriteBack(file_.handle(), size_, size_ + count);
    // Example: with size_ 4096 and count 1000, write-back is started for bytes 4096 to 5096, and
    // size_ becomes 5096.
    size_ += count;
}

bool TFileBytes::Receives(const platform::SocketFileChannel& channel, const platform::TcpSocket& socket) const
{
    // Direct reads bypass Append's hashing and checks, so they need no hash kept or ended, no
    // error, an open file and no rename yet.
    return channel.Available() && socket.NonBlocking() && !hash_ && digest_.isEmpty() && error_.isEmpty()
        && file_.isOpen() && !moved_;
}

platform::SocketResult TFileBytes::Receive(
    platform::TcpSocket& socket, platform::SocketFileChannel& channel, qint64 count)
{
    int fileError = 0;
    // The socket writes at offset size_ rather than the file position, which is why Append seeks
    // back to size_ before writing.
    const platform::SocketResult r = socket.ReadToFile(channel, file_, size_, count, fileError);
    // A failed read or one that brought no bytes leaves size_ unchanged.
    if (!r.Ok() || r.count == 0)
        return r;
    if (fileError != 0) {
        // size_ is not advanced on a file error; fail makes Receives false and stops Append, while
        // r still reports the bytes taken from the socket.
        fail(qt_error_string(fileError));
        return r;
    }
    appended(r.count);
    return r;
}

QString TFileBytes::Sha256Hex()
{
    if (hash_) {
        // The digest is taken once and kept, so later calls return the same text.
        digest_ = hash_->HexDigest();
        hash_.reset();
    }
    return digest_;
}

qint64 TFileBytes::ReadAt(qint64 offset, char* data, qint64 count)
{
    if (!file_.isOpen() || !file_.seek(offset))
        return -1;
    qint64 done = 0;
    while (done < count) {
        const qint64 n = file_.read(data + done, count - done);
        if (n < 0)
            return -1;
        // A read of 0 bytes means end of file, so the count returned may be smaller than count.
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

QByteArray TFileBytes::ReadAll()
{
    QByteArray bytes(qsizetype(size_), Qt::Uninitialized);
    // Anything short of size_ bytes from offset 0, a closed file or a failed seek raises
    // EReadError.
    if (ReadAt(0, bytes.data(), size_) != size_) {
        const QString reason = file_.isOpen() ? file_.errorString() : QStringLiteral("the file is gone");
        throw EReadError(QStringLiteral("%1: %2 (reading \"%3\")")
                             .arg(QString::fromLatin1(msg::ReadError), reason, FullFileName(path_)));
    }
    return bytes;
}

bool TFileBytes::MoveTo(const QString& target)
{
    if (moved_ || !file_.isOpen())
        return fail(QStringLiteral("The bytes were moved to \"%1\" already").arg(path_));
    QString reason;
    // Syncing before the rename means the target is never replaced by bytes not yet on the disk.
    if (!platform::SyncFile(file_.handle(), reason))
        return fail(reason);
    // The new program keeps the old one's permissions (so it stays
    // executable for whom it was); a first one gets the usual rw-r--r--.
    const QFileDevice::Permissions permissions = QFileInfo::exists(target)
        ? QFile::permissions(target)
        : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser
            | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    // Permissions are set on the still-temporary file, so the target has them the moment the
    // rename makes it appear.
    file_.setPermissions(permissions);
    if (!platform::RenameOver(path_, target, reason)) {
        // renameFailed_ tells the caller that the target was left as it was.
        renameFailed_ = true;
        return fail(reason);
    }
    moved_ = true;
    path_ = QFileInfo(target).absoluteFilePath();
    // moved_ is already set, so if the folder sync fails the file still belongs to the target and
    // the destructor does not remove it.
    if (!platform::SyncFolderOf(path_, reason))
        return fail(reason);
    return true;
}

} // namespace velkaro
