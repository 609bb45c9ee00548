// Bytes kept in a temporary file: what they hold, their hash, their move to
// a target, and that nothing stays behind when they die unmoved.

#include "core/FileBytes.h"
#include "core/Exceptions.h"
#include "core/Variant.h"
#include "support/FileSizeLimit.h"
#include "support/Fixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// The naming test expects this prefix followed by exactly six letters or digits.
const QString Prefix = QStringLiteral("Velkaro.exe.download-");

// Lists every file in the folder, hidden ones too, so a leftover temporary file shows up however
// it is named. Folders are not listed.
QStringList entries(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Reads the file from disk directly, apart from the object. The "<unreadable>" marker makes a
// failed open show as a mismatch rather than as an empty array.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Creates the file and appends all the bytes in one piece. A failed append is reported, but the
// object is still returned so the test can go on.
FileBytesRef filled(const QTemporaryDir& dir, const QByteArray& bytes, TFileBytes::Hashing hashing)
{
    FileBytesRef file = TFileBytes::Create(dir.path(), Prefix, hashing);
    EXPECT_TRUE(file->Append(bytes)) << file->ErrorString().toStdString();
    return file;
}

// Checks size, digest, full and partial reads, and the file on disk after appending in pieces.
TEST(FileBytes, HoldTheBytesAppendedInPiecesAndHashThemAsTheyCome)
{
    // The hash against Qt's own SHA-256, an implementation apart from ours.
    struct Case {
        const char* name;
        qsizetype size;
        qsizetype piece;
    };
    // 4093 does not divide 100000, so pieces fall across any internal boundary. The last case is
    // (8 << 20) + 3 = 8388611 bytes in 1 MiB pieces, which ends with a 3-byte piece.
    const Case cases[] = {
        {"nothing", 0, 1},
        {"one byte", 1, 1},
        {"one piece", 1000, 1000},
        {"uneven pieces", 100000, 4093},
        {"beyond one write-back block", (qsizetype(8) << 20) + 3, 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QByteArray bytes = NoiseBytes(c.size);
        FileBytesRef file = TFileBytes::Create(dir.path(), Prefix, TFileBytes::Hashing::Sha256);
        // Each piece is min(piece, what is left): 100000 bytes in pieces of 4093 gives 24 full
        // pieces (98232 bytes) and a last piece of 1768.
        for (qsizetype at = 0; at < bytes.size(); at += c.piece)
            ASSERT_TRUE(file->Append(QByteArrayView(bytes).sliced(at, std::min(c.piece, bytes.size() - at))));
        EXPECT_EQ(file->Size(), c.size);
        EXPECT_EQ(file->Sha256Hex(),
            QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        EXPECT_EQ(file->ReadAll(), bytes);
        EXPECT_EQ(contents(file->FileName()), bytes);
        // Partial reads are tried only when there are more than 10 bytes, so the 7-byte read from
        // the middle fits.
        if (c.size > 10) {
            char middle[7] = {};
            // ReadAt returns the number of bytes it copied into the buffer.
            EXPECT_EQ(file->ReadAt(c.size / 2, middle, 7), 7);
            EXPECT_EQ(QByteArray(middle, 7), bytes.mid(c.size / 2, 7));
            // A read of 7 bytes starting 3 before the end returns 3. Reads stop at the end of the
            // file instead of failing.
            EXPECT_EQ(file->ReadAt(c.size - 3, middle, 7), 3);
        }
        // Once hashed, the bytes are final.
        EXPECT_FALSE(file->Append("x"));
    }
}

// With Hashing::Off, Sha256Hex gives an empty string, not a digest of the bytes.
TEST(FileBytes, UnhashedBytesHaveNoDigest)
{
    QTemporaryDir dir;
    FileBytesRef file = filled(dir, "abc", TFileBytes::Hashing::Off);
    EXPECT_EQ(file->Sha256Hex(), QString());
}

// Checks where the file is made and how it is named, and that it is deleted when the last
// reference goes before any move.
TEST(FileBytes, TheFileIsNamedForAnAdminAndGoneWhenTheBytesDieUnmoved)
{
    QTemporaryDir dir;
    FileBytesRef file = filled(dir, NoiseBytes(5000), TFileBytes::Hashing::Off);
    ASSERT_EQ(entries(dir).size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Velkaro\\.exe\\.download-[A-Za-z0-9]{6}$"))
                    .match(entries(dir).first())
                    .hasMatch())
        << entries(dir).first().toStdString();
    // The temporary file lives in the folder given to Create, not in a system temporary folder.
    EXPECT_EQ(QFileInfo(file->FileName()).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
    // Dropping the only reference deletes the file, because it was never moved.
    file.reset();
    EXPECT_EQ(entries(dir), QStringList());
}

// Checks that the move overwrites an older, longer target whole and keeps its permission bits.
TEST(FileBytes, MovingReplacesTheTargetKeepsItsPermissionsAndLeavesNothingElse)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("Velkaro.exe"));
    {
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(NoiseBytes(70000)); // longer than the new bytes: no tail may remain
    }
    // An uneven mix (owner everything, group read and execute, others nothing), so a default set
    // of permissions cannot match by chance.
    const QFileDevice::Permissions oldPermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ExeOwner | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser
        | QFileDevice::ReadGroup | QFileDevice::ExeGroup;
    ASSERT_TRUE(QFile::setPermissions(target, oldPermissions));

    // 12345 bytes in base64 make 16460 characters, well under the old file's 70000, so any tail
    // left from the old file would show.
    const QByteArray bytes = NoiseBytes(12345).toBase64();
    FileBytesRef file = filled(dir, bytes, TFileBytes::Hashing::Off);
    // MoveTo returns false on failure and leaves the reason in ErrorString.
    ASSERT_TRUE(file->MoveTo(target)) << file->ErrorString().toStdString();
    EXPECT_TRUE(file->Moved());
    // After the move, FileName reports the target's absolute path, and later reads go to that
    // file.
    EXPECT_EQ(file->FileName(), QFileInfo(target).absoluteFilePath());
    EXPECT_EQ(contents(target), bytes);
    EXPECT_EQ(QFile::permissions(target), oldPermissions);
    // Only the target remains, so the temporary was taken away, not left next to a copy.
    EXPECT_EQ(entries(dir), QStringList {QStringLiteral("Velkaro.exe")});
    // The moved bytes stay readable, are not moved twice, and stay when
    // the object dies.
    EXPECT_EQ(file->ReadAll(), bytes);
    // A second move is refused once the bytes have been moved.
    EXPECT_FALSE(file->MoveTo(dir.filePath(QStringLiteral("other"))));
    file.reset();
    // Once moved, dropping the reference leaves the target in place.
    EXPECT_EQ(contents(target), bytes);
    EXPECT_EQ(entries(dir), QStringList {QStringLiteral("Velkaro.exe")});
}

// Where no file stood at the target before, the new file is readable by others and writable by its
// owner.
TEST(FileBytes, AFirstTargetIsReadableByAll)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("Velkaro.exe"));
    FileBytesRef file = filled(dir, "MZ", TFileBytes::Hashing::Off);
    ASSERT_TRUE(file->MoveTo(target));
    EXPECT_TRUE(QFile::permissions(target) & QFileDevice::ReadOther);
    EXPECT_TRUE(QFile::permissions(target) & QFileDevice::WriteOwner);
}

// When the rename cannot happen, the folder at the target stays and the temporary is deleted
// later.
TEST(FileBytes, ARefusedRenameLeavesTheTargetAndThenNothingBehind)
{
    // A folder standing where the file should go cannot be renamed over.
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("Velkaro.exe"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Velkaro.exe")));
    // A file inside the folder keeps it from being empty, so no rename can replace it.
    ASSERT_TRUE(QFile(target + QStringLiteral("/inside")).open(QIODevice::WriteOnly));
    FileBytesRef file = filled(dir, "new", TFileBytes::Hashing::Off);
    EXPECT_FALSE(file->MoveTo(target));
    // RenameFailed tells a refused rename apart from other failures.
    EXPECT_TRUE(file->RenameFailed());
    EXPECT_FALSE(file->ErrorString().isEmpty());
    EXPECT_TRUE(QFileInfo(target).isDir());
    file.reset();
    // Only the temporary file goes when the object dies; the folder at the target is not listed by
    // entries and is left alone.
    EXPECT_EQ(entries(dir), QStringList());
}

// Checks that a full disk refuses the append with the system's message and lets nothing in
// afterwards.
TEST(FileBytes, AFullDiskRefusesTheAppendWithTheSystemsReason)
{
    QTemporaryDir dir;
    FileBytesRef file = TFileBytes::Create(dir.path(), Prefix, TFileBytes::Hashing::Off);
    {
        velkaro::testing::FileSizeLimit full(1000);
        ASSERT_TRUE(full.Active());
        EXPECT_TRUE(file->Append(NoiseBytes(600)));
        // 600 + 600 = 1200 bytes exceed the 1000-byte limit, so the second append fails.
        EXPECT_FALSE(file->Append(NoiseBytes(600)));
    }
    // This is read after the limit is lifted, so the message was kept from the moment of failure.
    EXPECT_EQ(file->ErrorString(), QStringLiteral("File too large"));
    // Nothing more goes in after a failure, even where it would fit now.
    EXPECT_FALSE(file->Append("x"));
    file.reset();
    EXPECT_EQ(entries(dir), QStringList());
}

// Create on a folder that does not exist throws EFCreateError, not a failed append later.
TEST(FileBytes, AFolderThatTakesNoFileRaisesTheCreateError)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("missing"));
    try {
        TFileBytes::Create(missing, Prefix, TFileBytes::Hashing::Off);
        FAIL() << "no error";
    } catch (const EFCreateError& e) {
        // Only the start (folder and prefix) and the end (system reason) are checked, because the
        // random suffix lies between them.
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Cannot create file \"%1/%2").arg(missing, Prefix)))
            << e.Message().toStdString();
        EXPECT_TRUE(e.Message().endsWith(QStringLiteral("No such file or directory"))) << e.Message().toStdString();
    }
}

// ---- a byte array kept in a file ----------------------------------------------

TEST(FileBackedArray, ReadsItsBytesOnlyWhenAskedAndEqualsTheSameBytesInMemory)
{
    QTemporaryDir dir;
    const QByteArray bytes = NoiseBytes(3000);
    FileBytesRef file = filled(dir, bytes, TFileBytes::Hashing::Off);
    // A byte array of 3000 elements whose contents stay in the file. The bounds 0..2999 give
    // exactly the file's 3000 bytes.
    const Variant v(SafeArray::FromFile(varByte, {ArrayBound {0, 2999}}, file));
    // The array holds the same reference that was passed in.
    ASSERT_EQ(v.Array()->File(), file);
    EXPECT_EQ(v.Array()->ElementCount(), 3000);
    EXPECT_EQ(v.Array()->GetElement(2999).Bits(), quint8(bytes.back()));
    EXPECT_EQ(v.ByteArrayData(), bytes);
    // Equality compares contents, so a file-backed array equals the same bytes held in memory, and
    // differs when one byte differs.
    EXPECT_EQ(v, Variant::FromBytes(bytes));
    EXPECT_FALSE(v == Variant::FromBytes(bytes.left(2999) + char(~bytes.back())));
}

// Checks that a changed copy lets go of the file and that the file is deleted only with the last
// copy still holding it.
TEST(FileBackedArray, TheFileGoesWithTheLastCopyAndAChangedCopyLetsGoOfIt)
{
    QTemporaryDir dir;
    const QByteArray bytes = NoiseBytes(100);
    FileBytesRef file = filled(dir, bytes, TFileBytes::Hashing::Off);
    // std::optional lets each Variant be destroyed at a point the test chooses.
    std::optional<Variant> original(Variant(SafeArray::FromFile(varByte, {ArrayBound {0, 99}}, std::move(file))));
    std::optional<Variant> copy = original;
    // Changing an element of the copy gives the copy bytes of its own: its File becomes null while
    // the original keeps the file.
    copy->MutableArray()->SetElement(0, Variant::FromByte(0x5A));
    EXPECT_EQ(copy->Array()->File(), nullptr);
    EXPECT_EQ(copy->ByteArrayData().front(), 0x5A);
    ASSERT_NE(original->Array()->File(), nullptr);
    EXPECT_EQ(original->ByteArrayData(), bytes);

    std::optional<Variant> second = original;
    original.reset();
    // One copy still holds the file, so the file stays.
    EXPECT_EQ(entries(dir).size(), 1);
    second.reset();
    EXPECT_EQ(entries(dir), QStringList());
}

TEST(FileBackedArray, BoundsThatDoNotMatchTheFileAreRefused)
{
    QTemporaryDir dir;
    FileBytesRef file = filled(dir, NoiseBytes(10), TFileBytes::Hashing::Off);
    // Refused: 11 elements for 10 bytes, a wider element type whose size does not fill the 10
    // bytes, a string element type, and a missing file. Five word elements from bound 1 to 5 do
    // fill the ten bytes and are accepted.
    EXPECT_THROW(SafeArray::FromFile(varByte, {ArrayBound {0, 10}}, file), EVariantError);
    EXPECT_THROW(SafeArray::FromFile(varInteger, {ArrayBound {0, 1}}, file), EVariantError);
    EXPECT_THROW(SafeArray::FromFile(varOleStr, {ArrayBound {0, 9}}, file), EVariantError);
    EXPECT_THROW(SafeArray::FromFile(varByte, {ArrayBound {0, 9}}, nullptr), EVariantError);
    EXPECT_NO_THROW(SafeArray::FromFile(varWord, {ArrayBound {1, 5}}, file));
}

} // namespace
