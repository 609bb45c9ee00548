#pragma once
// A folder that refuses new files for one scope: its write permission goes,
// so files in it may still be written where their own modes allow, but none
// may be created or renamed into it. Root passes permission checks
// regardless of mode bits, so a test run as root also gives up its file-system
// identity (to user nobody, keeping group root) for the time being, on this
// thread only. The folder and the files to be written must therefore be open
// to group and others: search permission on its parents, write permission on
// the files. The folder gets back its owner's full rights afterwards.

#include <QString>

namespace velkaro::testing {

class WriteProtectedFolder {
public:
    explicit WriteProtectedFolder(const QString& path);
    ~WriteProtectedFolder();
    WriteProtectedFolder(const WriteProtectedFolder&) = delete;
    WriteProtectedFolder& operator=(const WriteProtectedFolder&) = delete;

private:
    QString path_;
};

} // namespace velkaro::testing
