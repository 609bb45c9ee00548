#pragma once
// What it takes for a file to survive a power cut, and to replace another
// file as a whole: the system's calls behind AtomicFile, for code that
// writes a file of its own through a handle (a download kept on disk while
// it arrives). Each returns false with the system's reason on failure.

#include <QString>

namespace velkaro::platform {

// Asks the system to start writing a range of the file to the disk now,
// without waiting for it, so a later SyncFile has little left to wait for.
// Does nothing where the system has no such call.
void StartWriteBack(int handle, qint64 offset, qint64 length);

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
