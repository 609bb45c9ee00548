#pragma once
// What it takes for a file to survive a power cut, and to replace another
// file as a whole: the system's calls behind AtomicFile, for code that
// writes a file of its own through a handle (a download kept on disk while
// it arrives). Each returns false with the system's reason on failure.

#include <QString>

namespace velkaro::platform {

// A large file is handed to the disk in blocks of this size while it is
// written.
inline constexpr qint64 WriteBackBlock = qint64(8) << 20;

// The file has grown from Before to After bytes: asks the system to start
// writing each block of WriteBackBlock bytes that is now whole, without
// waiting for it, so that the disk writes while more is written and a later
// SyncFile has little left to wait for. Does nothing where the system has
// no such call.
void StartWriteBack(int handle, qint64 before, qint64 after);

// Waits until the file's bytes are on the disk.
bool SyncFile(int handle, QString& reason);

// Renames From over To in one step: To keeps its previous content or has
// the new one, never neither. Both must lie on one file system (in
// practice, one folder).
bool RenameOver(const QString& from, const QString& to, QString& reason);

// Syncs the folder holding Path, so that a rename in it survives a power
// cut. Windows commits the rename itself.
bool SyncFolderOf(const QString& path, QString& reason);

} // namespace velkaro::platform
