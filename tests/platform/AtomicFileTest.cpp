// Replacing a file: a write refused part way says why and costs nothing.

#include "platform/AtomicFile.h"
#include "support/FileSizeLimit.h"
#include "support/Fixtures.h"
#include "support/WriteProtectedFolder.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

TEST(AtomicFile, WriteRefusedPartWayGivesTheSystemsReasonAndKeepsTheTarget)
{
    TempExeFolder folder;
    const QString target = folder.File(QStringLiteral("Config.cds"));
    folder.Write(QStringLiteral("Config.cds"), QByteArray("old"));
    const QByteArray data(10000, 'x');

    platform::AtomicFile file(target);
    ASSERT_TRUE(file.Open());
    bool written = true;
    {
        // A disk that takes 4096 bytes: they go, the rest is refused.
        const FileSizeLimit fullDisk(4096);
        ASSERT_TRUE(fullDisk.Active());
        written = file.Write(data.constData(), data.size());
    }

    EXPECT_FALSE(written);
    EXPECT_EQ(file.ErrorString(), QStringLiteral("File too large"));
    EXPECT_FALSE(file.RenameFailed());
    EXPECT_EQ(folder.Read(QStringLiteral("Config.cds")), QByteArray("old"));
    EXPECT_EQ(QDir(folder.Path()).entryList(QDir::Files), QStringList {"Config.cds"}) << "no temporary left";
}

TEST(AtomicFile, CommitReplacesTheTarget)
{
    TempExeFolder folder;
    folder.Write(QStringLiteral("f"), QByteArray("old content"));
    platform::AtomicFile file(folder.File(QStringLiteral("f")));
    ASSERT_TRUE(file.Open());
    ASSERT_TRUE(file.Write("new", 3));
    ASSERT_TRUE(file.Commit()) << file.ErrorString().toStdString();
    EXPECT_EQ(folder.Read(QStringLiteral("f")), QByteArray("new"));
    EXPECT_EQ(QDir(folder.Path()).entryList(QDir::Files), QStringList {"f"});
}

// A folder that refuses new files: the replacement needs a temporary file
// there, so it fails and keeps the target, unless writing in place is allowed
// and the target itself may be written; a file that is not there yet cannot
// be made either way.
TEST(AtomicFile, FolderThatRefusesNewFiles)
{
    struct Case {
        const char* name;
        bool inPlace;
        const char* file;
        bool written;
        QByteArray after; // the file's content afterwards, empty when there is none
    };
    const Case cases[] = {
        {"atomic", false, "Config.cds", false, "old"},
        {"in place allowed", true, "Config.cds", true, "new content"},
        {"atomic, new file", false, "new.cds", false, ""},
        {"in place allowed, new file", true, "new.cds", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempExeFolder folder;
        QFile::setPermissions(folder.Path(),
            QFile::permissions(folder.Path()) | QFile::ExeGroup | QFile::ReadGroup | QFile::ExeOther
                | QFile::ReadOther);
        QDir(folder.Path()).mkdir(QStringLiteral("app"));
        const QString target = folder.File(QStringLiteral("app/Config.cds"));
        folder.Write(QStringLiteral("app/Config.cds"), QByteArray("old"));
        QFile::setPermissions(target, QFile::permissions(target) | QFile::WriteGroup | QFile::WriteOther);

        const QString path = folder.File(QStringLiteral("app/") + QString::fromLatin1(c.file));
        bool written = false;
        QString error;
        {
            const WriteProtectedFolder protect(folder.File(QStringLiteral("app")));
            platform::AtomicFile file(path);
            if (c.inPlace)
                file.AllowWritingInPlace();
            written = file.Open() && file.Write("new content", 11) && file.Commit();
            error = file.ErrorString();
        }
        EXPECT_EQ(written, c.written) << error.toStdString();
        if (!c.written) {
            EXPECT_EQ(error, QStringLiteral("Permission denied"));
        }
        EXPECT_EQ(QFile::exists(path) ? ReadFile(path) : QByteArray(), c.after);
        EXPECT_EQ(QDir(folder.File(QStringLiteral("app"))).entryList(QDir::Files), QStringList {"Config.cds"})
            << "no temporary left";
    }
}
