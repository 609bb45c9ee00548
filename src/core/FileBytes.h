#pragma once
// Bytes kept in a file instead of memory: the bytes of a large download,
// appended to a temporary file as they arrive, so that memory stays flat
// whatever their count. The file is then either made into its target by a
// rename (MoveTo: on the disk first, renamed, the folder synced), or
// removed when the object dies: a download that fails at any point leaves
// nothing behind.
//
// The temporary file is "<Prefix>XXXXXX" (six letters or digits) in the
// folder its owner names; a file of that pattern found later is the
// leftover of a process that ended abruptly (a power cut, a kill).
//
// Threads: one thread at a time; the object may be handed to another
// thread with the reference (the transport thread fills it, the GUI thread
// uses it).

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>

#include "platform/Socket.h"

#include <memory>

namespace velkaro {

namespace release {
class Sha256;
}

class TFileBytes {
public:
    enum class Hashing { Off, Sha256 };

    // A new, empty temporary file in Folder. With Hashing::Sha256 the
    // bytes are hashed as they are appended (Sha256Hex). Raises
    // EFCreateError "Cannot create file "%s". %s" when the folder takes no
    // new file.
    static std::shared_ptr<TFileBytes> Create(const QString& folder, const QString& prefix, Hashing hashing);
    ~TFileBytes();
    TFileBytes(const TFileBytes&) = delete;
    TFileBytes& operator=(const TFileBytes&) = delete;

    // The file's full path: the temporary file's, then the target's.
    QString FileName() const { return path_; }
    qint64 Size() const { return size_; }

    // Appends Bytes; false, with the system's reason in ErrorString(), when
    // the file takes them not all ("No space left on device"). Nothing
    // more is appended after a failure.
    bool Append(QByteArrayView bytes);
    QString ErrorString() const { return error_; }

    // Receives up to Count bytes from Socket straight into the file, the
    // bytes not passing through the process (TcpSocket::ReadToFile), and
    // appends them. Only while Receives() holds: the bytes are not hashed
    // and nothing has failed. Returns the socket's result; a file that
    // takes not all of the bytes fails as Append does (Receives() no
    // longer holds), the bytes taken from the socket still counted.
    bool Receives(const platform::SocketFileChannel& channel, const platform::TcpSocket& socket) const;
    platform::SocketResult Receive(platform::TcpSocket& socket, platform::SocketFileChannel& channel, qint64 count);

    // The SHA-256 of every byte appended, as 64 lower-case hex digits; no
    // more bytes may be appended afterwards. Empty when not hashed.
    QString Sha256Hex();

    // Reads up to Count bytes at Offset; the count read, -1 on a failure.
    qint64 ReadAt(qint64 offset, char* data, qint64 count);
    // All the bytes, in memory. Raises EReadError when they cannot be read.
    QByteArray ReadAll();

    // Puts the bytes on the disk, renames the file over Target (which must
    // lie on the same file system: in practice, the same folder) and syncs
    // the folder. Target takes the permissions of the file it replaces.
    // False with ErrorString() when a step fails: RenameFailed() tells
    // that Target could not be replaced (it is unchanged then, as it is
    // when the bytes could not be synced); otherwise only the folder could
    // not be synced after the rename. Once renamed, the bytes are Target's
    // (FileName() names it) and stay readable here, but are not removed
    // with the object and cannot be moved again (Moved()).
    bool MoveTo(const QString& target);
    bool Moved() const { return moved_; }
    bool RenameFailed() const { return renameFailed_; }

private:
    TFileBytes() = default;
    bool fail(QString reason);
    void appended(qint64 count);

    QFile file_;
    qint64 size_ = 0;
    QString error_;
    std::unique_ptr<release::Sha256> hash_;
    QString digest_; // set once the hash has ended: nothing more is appended
    QString path_;
    bool moved_ = false;
    bool renameFailed_ = false;
};

using FileBytesRef = std::shared_ptr<TFileBytes>;

} // namespace velkaro
