/*
 * Takes write permission off the folder for the object's lifetime and, under root, switches the
 * file-system uid to Nobody. The destructor restores the uid first, so the final chmod runs as
 * root.
 */
#include "support/WriteProtectedFolder.h"

#include <QFile>

#include <sys/fsuid.h>
#include <unistd.h>

namespace velkaro::testing {

namespace {
constexpr uid_t Nobody = 65534;
}

WriteProtectedFolder::WriteProtectedFolder(const QString& path)
    : path_(path)
{
    QFile::setPermissions(path_,
        QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    if (::geteuid() == 0)
        ::setfsuid(Nobody);
}

WriteProtectedFolder::~WriteProtectedFolder()
{
    if (::geteuid() == 0)
        ::setfsuid(0);
    QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace velkaro::testing
