/*
 * Manages the files in the release folder: it reads the signing key file, measures a program's
 * size and SHA-256, copies a program in under its versioned name, repoints the current link and
 * locks the folder against a second run. factsOf supplies the facts that placeProgram checks its
 * copy against and that the callers put into the row. Every name comes from releaseFileName and
 * currentLinkName, so currentVersion can recover a version by stripping the same prefix and
 * suffix. The callers shown hold a FolderLock across placeProgram and switchLink.
 */
#include "release/ReleaseTool_p.h"

#include "core/ReleaseManifest.h"
#include "platform/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace velkaro::release::detail {

// First line of a key file: keygen writes it, and readSecretKey accepts a file only when its
// trimmed first line equals it.
const QByteArray KeyFileHeader = "velkaro-release-secret-key-v1";

QByteArray readSecretKey(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError(QStringLiteral("cannot read the key file %1: %2").arg(path, file.errorString()));
    // At most 4096 bytes are read. After trimming, the text must split into exactly the header and
    // one base64 line, so a blank line between them or any further line makes three lines and is
    // refused; a CRLF ending is removed by the per-line trimmed calls.
    const QList<QByteArray> lines = file.read(4096).trimmed().split('\n');
    if (lines.size() != 2 || lines[0].trimmed() != KeyFileHeader)
        throw UsageError(QStringLiteral("%1 is not a velkaro-release key file").arg(path));
    const QByteArray seed = QByteArray::fromBase64(lines[1].trimmed());
    if (seed.size() != 32)
        throw UsageError(QStringLiteral("%1: the key is not 32 bytes of base64").arg(path));
    // The file holds only the 32-byte seed, and the full secret key is derived from it;
    // publicKeyOf and verify take its bytes from offset 32 on as the public key.
    return KeyPairFromSeed(seed).SecretKey;
}

QString publicKeyOf(const QByteArray& secretKey)
{
    return QString::fromLatin1(secretKey.mid(32).toBase64());
}

FileFacts factsOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    Sha256 hash;
    FileFacts facts;
    // One 64 KiB buffer (1 << 16 = 65536 bytes) is reused for every read, and only its first n
    // bytes are hashed and counted. An empty file gives size 0 and the hash of no bytes.
    QByteArray block(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            throw Exception(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (n == 0)
            break;
        hash.Add(QByteArrayView(block.constData(), n));
        facts.size += n;
    }
    facts.sha256 = hash.HexDigest();
    return facts;
}

QString releaseFileName(const Settings& s, const QString& version)
{
    // Example: program "Tool" and version "1.2" give "Tool-1.2.exe"; currentVersion and list undo
    // exactly this shape.
    return s.program + u'-' + version + QStringLiteral(".exe");
}

QString currentLinkName(const Settings& s)
{
    return s.program + QStringLiteral(".exe");
}

// The version "<name>.exe" points at, or an empty text (no link, or a link
// that is not one of ours).
QString currentVersion(const Settings& s)
{
    const QFileInfo link(QDir(s.folder).filePath(currentLinkName(s)));
    if (!link.isSymLink())
        return {};
    // Only the target's file name counts. Example: Tool-1.2.exe with the prefix "Tool-" (5
    // characters) gives mid(5, 12 - 5 - 4) = "1.2", where the 4 is ".exe".
    const QString target = QFileInfo(link.symLinkTarget()).fileName();
    const QString prefix = s.program + u'-';
    if (!target.startsWith(prefix) || !target.endsWith(QStringLiteral(".exe")))
        return {};
    return target.mid(prefix.size(), target.size() - prefix.size() - 4);
}

// Copies Source into the folder as <name>-<version>.exe through a temporary
// file that is flushed to the disk before its rename. An existing file of
// that name with the same bytes is kept; with other bytes it is refused.
void placeProgram(const Settings& s, const QString& source, const QString& version, const FileFacts& facts)
{
    const QString target = QDir(s.folder).filePath(releaseFileName(s, version));
    // A rerun of the same publish finds its own earlier copy here and returns without writing,
    // which is how a publish whose row failed is completed.
    if (QFileInfo::exists(target)) {
        const FileFacts present = factsOf(target);
        if (present.size == facts.size && present.sha256 == facts.sha256)
            return;
        throw Refusal(QStringLiteral("version %1 is already published with other bytes (%2); give the new program a "
                                     "new version")
                          .arg(version, target));
    }
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("cannot read %1: %2").arg(source, in.errorString()));
    platform::AtomicFile out(target);
    // Captures out by reference, so the message carries the error of the step that just failed;
    // the callers throw the returned Exception.
    const auto failed = [&](const QString& step) {
        return Exception(QStringLiteral("cannot write %1 (%2): %3; the release folder is unchanged")
                             .arg(target, step, out.ErrorString()));
    };
    if (!out.Open())
        throw failed(QStringLiteral("creating its temporary file"));
    QByteArray block(1 << 16, Qt::Uninitialized);
    Sha256 hash;
    for (;;) {
        const qint64 n = in.read(block.data(), block.size());
        if (n < 0)
            throw Exception(QStringLiteral("cannot read %1: %2").arg(source, in.errorString()));
        if (n == 0)
            break;
        hash.Add(QByteArrayView(block.constData(), n));
        if (!out.Write(block.constData(), n))
            throw failed(QStringLiteral("copying"));
    }
    // The program changed while it was copied: its facts would not match.
    if (hash.HexDigest() != facts.sha256)
        throw Exception(QStringLiteral("%1 changed while it was copied; nothing was published").arg(source));
    if (!out.Commit())
        throw failed(QStringLiteral("putting it on the disk"));
}

// Points <name>.exe at <name>-<version>.exe: a new link under a temporary
// name, renamed over the old one, so a reader finds the old link or the new.
void switchLink(const Settings& s, const QString& version)
{
    const QString link = QDir(s.folder).filePath(currentLinkName(s));
    // The target is the bare file name, so the link resolves inside the folder itself.
    const QByteArray target = QFile::encodeName(releaseFileName(s, version));
    // A temporary name left over with the same pid and attempt gives EEXIST, and the next attempt
    // number is tried, up to 100.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString temporary = QDir(s.folder).filePath(
            QStringLiteral(".%1.link-%2-%3").arg(currentLinkName(s)).arg(::getpid()).arg(attempt));
        const QByteArray temporaryName = QFile::encodeName(temporary);
        if (::symlink(target.constData(), temporaryName.constData()) != 0) {
            if (errno == EEXIST)
                continue;
            throw Exception(QStringLiteral("cannot make a link in %1: %2")
                                .arg(s.folder, QString::fromLocal8Bit(std::strerror(errno))));
        }
        if (::rename(temporaryName.constData(), QFile::encodeName(link).constData()) != 0) {
            // errno is saved before unlink can overwrite it, and the temporary link is removed so
            // it does not stay behind.
            const int error = errno;
            ::unlink(temporaryName.constData());
            throw Exception(QStringLiteral("cannot point %1 at %2: %3")
                                .arg(link, releaseFileName(s, version), QString::fromLocal8Bit(std::strerror(error))));
        }
        // The rename is durable only once the folder is on the disk.
        const int fd = ::open(QFile::encodeName(s.folder).constData(), O_RDONLY | O_DIRECTORY);
        // If the folder cannot be opened, the link has still been switched and the function
        // returns without an error.
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        return;
    }
    throw Exception(QStringLiteral("cannot find a free temporary name in %1").arg(s.folder));
}

FolderLock::FolderLock(const Settings& s)
    : lock_(QDir(s.folder).filePath(QStringLiteral(".velkaro-release.lock")))
{
    // Never stale by age; a lock whose process has ended is taken over.
    lock_.setStaleLockTime(0);
    // tryLock(0) does not wait. LockFailedError, another process holding the lock, becomes a
    // Refusal; any other failure becomes an Exception. The lock is released when the object is
    // destroyed.
    if (!lock_.tryLock(0)) {
        if (lock_.error() == QLockFile::LockFailedError)
            throw Refusal(
                QStringLiteral("another velkaro-release is working on %1; nothing was changed").arg(s.folder));
        throw Exception(QStringLiteral("cannot lock the release folder %1").arg(s.folder));
    }
}

} // namespace velkaro::release::detail
