/*
 * Checks TStreamer's conversions between files, streams, byte-array Variants, dataset blob fields,
 * components and collections. The StreamerTest fixture gives each test a fresh temporary folder
 * and streamer. BlobFields adds a one-row client dataset built in SetUp, and StreamerComponents
 * registers TSample before each test and unregisters it after. The file-writing tests pair
 * FileSizeLimit or WriteProtectedFolder with checks that the target is either fully replaced or
 * still holds its old bytes, and that no other file is left. CountingStream and
 * WriteCountingStream record the size of each read and write, so tests can check how data is split
 * into blocks.
 */
#include "inhouse/Streamer.h"
#include "core/Exceptions.h"
#include "core/FileBytes.h"
#include "data/ClientDataSet.h"
#include "streaming/Collection.h"
#include "streaming/ComponentStreaming.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/FileSizeLimit.h"
#include "support/Fixtures.h"
#include "support/StreamSamples.h"
#include "support/WriteProtectedFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>

using namespace velkaro;
using velkaro::testing::FileSizeLimit;
using velkaro::testing::Hex;
using velkaro::testing::ReadFile;
using velkaro::testing::ToHex;
using velkaro::testing::TSample;
using velkaro::testing::TSampleItem;
using velkaro::testing::U;
using velkaro::testing::WriteFile;
using velkaro::testing::WriteProtectedFolder;

namespace {

// Fills n bytes deterministically. For i = 0 the byte is 0, for i = 1 it is 7, and for i = 251 it
// is (1757 + 1) & 0xFF = 222. The i / 251 term shifts the sequence every 251 bytes, so it does not
// just repeat every 256.
QByteArray pattern(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

Variant byteArray(qint32 low, const QByteArray& bytes)
{
    // Bounds run from low to low + size - 1: byteArray(1, "abc") covers 1 to 3, and empty bytes
    // give high = low - 1.
    return Variant(SafeArray::FromRaw(varByte, {{low, qint32(low + bytes.size() - 1)}}, bytes));
}

// A memory stream that notes how many bytes each read delivered.
class CountingStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    qint64 Read(void* buffer, qint64 count) override
    {
        const qint64 n = TMemoryStream::Read(buffer, count);
        // Only reads that delivered bytes are recorded, so reading at the end of the stream adds
        // nothing.
        if (n > 0)
            reads.push_back(n);
        return n;
    }
    std::vector<qint64> reads;
};

// A memory stream that notes the size of each write.
class WriteCountingStream : public TMemoryStream {
public:
    qint64 Write(const void* buffer, qint64 count) override
    {
        // Each request is recorded with its size before the base class writes it, so the list
        // shows how the caller chunked its data.
        writes.push_back(count);
        return TMemoryStream::Write(buffer, count);
    }
    std::vector<qint64> writes;
};

class StreamerTest : public ::testing::Test {
protected:
    QString File(const QString& name) const { return dir.filePath(name); }
    // A folder "app" (to be protected with WriteProtectedFolder) holding
    // "app/<name>" with the old bytes, a file everyone may write.
    QString WritableFileInApp(const QString& name, const QByteArray& old) const
    {
        // The temporary folder is created for its owner only. Group and other users get read and
        // search rights on it so they can reach "app", and the file is made writable by them too.
        QFile::setPermissions(dir.path(),
            QFile::permissions(dir.path()) | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
        QDir(dir.path()).mkdir("app");
        const QString target = File("app/" + name);
        WriteFile(target, old);
        QFile::setPermissions(target, QFile::permissions(target) | QFile::WriteOther | QFile::WriteGroup);
        return target;
    }

    QTemporaryDir dir;
    TStreamer streamer;
};

} // namespace

TEST_F(StreamerTest, FilesRoundTripThroughByteArrays)
{
    // The sizes cover empty, a single zero byte, short text, and 100003 bytes, an odd size that
    // cannot be a multiple of any power-of-two block size.
    const QByteArray cases[] = {QByteArray(), QByteArray(1, '\0'), QByteArray("Velkaro"), pattern(100003)};
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        WriteFile(File("in.bin"), bytes);
        const Variant v = streamer.FileToVariant(File("in.bin"));
        ASSERT_EQ(v.VType(), varArray | varByte);
        ASSERT_EQ(v.Array()->DimCount(), 1);
        EXPECT_EQ(v.Array()->Bounds()[0].low, 0);
        // Bounds start at 0 and end at size - 1, so the empty file gives high = -1.
        EXPECT_EQ(v.Array()->Bounds()[0].high, bytes.size() - 1);
        EXPECT_EQ(v.ByteArrayData(), bytes);

        streamer.VariantToFile(File("out.bin"), v);
        EXPECT_EQ(ReadFile(File("out.bin")), bytes);
    }
}

TEST_F(StreamerTest, VariantToFileReplacesTheWholeOldContent)
{
    struct Case {
        const char* name;
        Variant value;
        QByteArray expected;
    };
    QByteArray abc("abc");
    const Case cases[] = {
        {"shorter array", Variant::FromBytes("new"), "new"},
        {"empty array", Variant::FromBytes(QByteArray()), ""},
        {"bounds 1 to 3", byteArray(1, "xyz"), "xyz"},
        {"bounds -5 to -4", byteArray(-5, "pq"), "pq"},
        {"array held by reference", Variant::ByRef(varVariant, new Variant(Variant::FromBytes(abc))), "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old 5000-byte file is longer than each new value, so any tail left behind would show
        // in the comparison.
        WriteFile(File("Velkaro.exe"), pattern(5000));
        streamer.VariantToFile(File("Velkaro.exe"), c.value);
        EXPECT_EQ(ReadFile(File("Velkaro.exe")), c.expected);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList {"Velkaro.exe"}); // no leftovers
        // The by-reference case points at a heap Variant, which is deleted here once the call is
        // done.
        if (c.value.IsByRef())
            delete static_cast<Variant*>(c.value.RefTarget());
    }
}

TEST_F(StreamerTest, VariantToFileRefusesOtherValuesAndKeepsTheOldFile)
{
    // None of these is a one-dimensional byte array, and each must be refused with EVariantError.
    const Variant cases[] = {
        Variant(),
        Variant::Null(),
        Variant(42),
        Variant(QStringLiteral("MZ")),
        Variant(SafeArray(varByte, {{0, 1}, {0, 1}})),
        Variant(SafeArray(varWord, {{0, 3}})),
        Variant(SafeArray(varVariant, {{0, 3}})),
    };
    const QByteArray old = pattern(3000);
    for (const Variant& v : cases) {
        SCOPED_TRACE(Variant::TypeName(v.VType()).toStdString());
        WriteFile(File("Velkaro.exe"), old);
        EXPECT_THROW(streamer.VariantToFile(File("Velkaro.exe"), v), EVariantError);
        EXPECT_EQ(ReadFile(File("Velkaro.exe")), old);
        // A refused value must not create a missing target either, not even as an empty file.
        EXPECT_THROW(streamer.VariantToFile(File("new.exe"), v), EVariantError);
        EXPECT_FALSE(QFile::exists(File("new.exe")));
    }
}

TEST_F(StreamerTest, VariantToFileInAFolderThatRefusesNewFilesKeepsTheOldFile)
{
    const QByteArray old = pattern(3000);
    // The target stays writable while its folder refuses new files. VariantToFile still fails with
    // EFCreateError, because it must create a file in the folder rather than overwrite the target
    // in place. BlobToFile and SaveCollectionToFile below succeed in the same situation.
    const QString target = WritableFileInApp(QStringLiteral("Velkaro.exe"), old);

    QString message;
    std::string className;
    {
        WriteProtectedFolder protect(File("app"));
        try {
            streamer.VariantToFile(target, Variant::FromBytes("new program"));
        } catch (const Exception& e) {
            className = e.ClassName();
            message = e.Message();
        }
    }
    EXPECT_EQ(className, "EFCreateError");
    EXPECT_EQ(message, QStringLiteral("Cannot create file \"%1\". Permission denied").arg(target));
    EXPECT_EQ(ReadFile(target), old);
}

TEST_F(StreamerTest, VariantToFileThatCannotWriteEverythingKeepsTheOldFile)
{
    const QByteArray old = pattern(3000);
    WriteFile(File("Velkaro.exe"), old);

    std::string className;
    QString message;
    {
        // The limit holds only inside this block, and at 4096 bytes it stops the 10000-byte write
        // partway through.
        const FileSizeLimit fullDisk(4096);
        ASSERT_TRUE(fullDisk.Active());
        try {
            streamer.VariantToFile(File("Velkaro.exe"), Variant::FromBytes(pattern(10000)));
        } catch (const Exception& e) {
            className = e.ClassName();
            message = e.Message();
        }
    }

    EXPECT_EQ(className, "EWriteError");
    EXPECT_EQ(message, "Stream write error: File too large") << "the system's reason comes along";
    EXPECT_EQ(ReadFile(File("Velkaro.exe")), old);
    // Only the untouched original may remain, with no partial or temporary file beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList {"Velkaro.exe"});
}

// A byte array whose bytes are kept in a file (a large download) in Folder.
Variant fileBackedArray(const QString& folder, const QByteArray& bytes)
{
    // The bytes are appended to a new file in folder whose name starts with the given prefix, with
    // hashing off. The file reference is moved into an array with bounds 0 to size - 1.
    FileBytesRef file = TFileBytes::Create(folder, QStringLiteral("Velkaro.exe.download-"), TFileBytes::Hashing::Off);
    EXPECT_TRUE(file->Append(bytes));
    return Variant(SafeArray::FromFile(varByte, {{0, qint32(bytes.size() - 1)}}, std::move(file)));
}

TEST_F(StreamerTest, VariantToFileRenamesBytesKeptInAFileBesideTheTargetAndCopiesThemFromElsewhere)
{
    // Base64 of the pattern, cut to 150000 bytes, gives printable bytes shorter than the
    // 300000-byte old target.
    const QByteArray bytes = pattern(200001).toBase64().left(150000);
    for (const bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "beside the target" : "in another folder");
        QTemporaryDir app;
        QTemporaryDir elsewhere;
        const QString target = app.filePath(QStringLiteral("Velkaro.exe"));
        WriteFile(target, pattern(300000)); // longer: no tail may remain
        std::optional<Variant> v = fileBackedArray(beside ? app.path() : elsewhere.path(), bytes);

        streamer.VariantToFile(target, *v);
        EXPECT_EQ(ReadFile(target), bytes);
        EXPECT_EQ(QDir(app.path()).entryList(QDir::Files), QStringList {"Velkaro.exe"});
        // Moved() reports whether the backing file was renamed onto the target. That happens when
        // it lay in the target's folder; from another folder its bytes are copied instead.
        EXPECT_EQ(v->Array()->File()->Moved(), beside);
        // The same value once more: the bytes are the first target's now (or
        // still the other folder's), and are copied.
        streamer.VariantToFile(app.filePath(QStringLiteral("copy.exe")), *v);
        EXPECT_EQ(ReadFile(app.filePath(QStringLiteral("copy.exe"))), bytes);
        EXPECT_EQ(ReadFile(target), bytes);

        // Releasing the Variant drops its backing file, so the other folder ends up empty. The app
        // folder holds only the two written targets, and in the beside case the moved file stays
        // on as Velkaro.exe.
        v.reset();
        EXPECT_EQ(QDir(app.path()).entryList(QDir::Files), (QStringList {"copy.exe", "Velkaro.exe"}));
        EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::Files), QStringList());
    }
}

TEST_F(StreamerTest, VariantToFileOfBytesKeptElsewhereThatCannotWriteEverythingKeepsTheOldFile)
{
    const QByteArray old = pattern(3000);
    WriteFile(File("Velkaro.exe"), old);
    QTemporaryDir elsewhere;
    const Variant v = fileBackedArray(elsewhere.path(), pattern(10000));

    std::string className;
    QString message;
    {
        const FileSizeLimit fullDisk(4096);
        // Bytes kept in another folder have to be copied, and under the limit the copy fails
        // partway. The target must keep its old 3000 bytes, with no partial file left.
        ASSERT_TRUE(fullDisk.Active());
        try {
            streamer.VariantToFile(File("Velkaro.exe"), v);
        } catch (const Exception& e) {
            className = e.ClassName();
            message = e.Message();
        }
    }
    EXPECT_EQ(className, "EWriteError");
    EXPECT_EQ(message, "Stream write error: File too large");
    EXPECT_EQ(ReadFile(File("Velkaro.exe")), old);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList {"Velkaro.exe"});
}

TEST_F(StreamerTest, FileToVariantOfAMissingFile)
{
    try {
        streamer.FileToVariant(File("missing.exe"));
        FAIL() << "no error";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(
            e.Message(), QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(File("missing.exe")));
    }
}

TEST_F(StreamerTest, RefusesFilesAboveTheSizeLimitBeforeReading)
{
    QFile sparse(File("huge.bin"));
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
    // Resizing without writing leaves a sparse file of 2147483648 bytes, one more than the largest
    // qint32, which takes no disk space.
    ASSERT_TRUE(sparse.resize(qint64(2147483647) + 1)); // a hole, no disk space
    sparse.close();
    // Both calls must refuse on the size alone. The stream's position, still 0 afterwards, shows
    // MemoryStreamToOleVariant read nothing.
    EXPECT_THROW(streamer.FileToVariant(File("huge.bin")), EStreamError);
    TFileStream stream(File("huge.bin"), FileOpenMode::Read);
    EXPECT_THROW(streamer.MemoryStreamToOleVariant(stream), EStreamError);
    EXPECT_EQ(stream.Position(), 0);
}

TEST_F(StreamerTest, MemoryStreamsAndByteArrays)
{
    const QByteArray bytes = pattern(10000);
    using ToVariant = std::function<Variant(TStream&)>;
    // The three readers are checked alike. The two that fill a Variant start it as 1, so the
    // result must replace that value.
    const std::pair<const char*, ToVariant> readers[] = {
        {"MemoryStreamToOleVariant", [&](TStream& s) { return streamer.MemoryStreamToOleVariant(s); }},
        {"StreamToOleVariant",
            [&](TStream& s) {
                Variant v(1);
                streamer.StreamToOleVariant(s, v);
                return v;
            }},
        {"StreamToVariant",
            [&](TStream& s) {
                Variant v(1);
                streamer.StreamToVariant(s, v);
                return v;
            }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        TMemoryStream s(bytes);
        s.SetPosition(1234); // the whole stream counts, wherever it stands
        const Variant v = read(s);
        // Whatever the starting position, the result holds all 10000 bytes with bounds from 0, and
        // the stream is left at its end. An empty stream gives bounds 0 to -1.
        EXPECT_EQ(v.Array()->Bounds()[0].low, 0);
        EXPECT_EQ(v.ByteArrayData(), bytes);
        EXPECT_EQ(s.Position(), bytes.size());
        TMemoryStream empty;
        EXPECT_EQ(read(empty).Array()->Bounds()[0].high, -1);
    }

    using FromVariant = std::function<void(const Variant&, TStream&)>;
    const std::pair<const char*, FromVariant> writers[] = {
        {"OleVariantToStream", [&](const Variant& v, TStream& s) { streamer.OleVariantToStream(v, s); }},
        {"VariantToStream", [&](const Variant& v, TStream& s) { streamer.VariantToStream(v, s); }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        TMemoryStream s(pattern(20000)); // longer: the stream is cut to the array
        s.SetPosition(500);
        // The array's bounds are 1 to 10000, yet the stream receives only its bytes, is cut to
        // 10000 and is left at position 0.
        write(byteArray(1, bytes), s);
        EXPECT_EQ(s.Bytes(), bytes);
        EXPECT_EQ(s.Position(), 0);
        // A string is refused with EVariantError, and the stream keeps the bytes from the previous
        // write.
        EXPECT_THROW(write(Variant(QStringLiteral("x")), s), EVariantError);
        EXPECT_EQ(s.Bytes(), bytes);
    }
}

TEST_F(StreamerTest, OleVariantToMemoryStream)
{
    // The new stream holds the array's bytes and is left at its end: position 3 for "abc".
    const std::unique_ptr<TMemoryStream> s = streamer.OleVariantToMemoryStream(byteArray(1, "abc"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Bytes(), QByteArray("abc"));
    EXPECT_EQ(s->Position(), 3);

    // Values that are not byte arrays, an integer array included, give a null pointer rather than
    // an exception.
    const Variant notArrays[] = {Variant(), Variant::Null(), Variant(7), Variant(QStringLiteral("abc")),
        Variant(SafeArray(varInteger, {{0, 2}}))};
    for (const Variant& v : notArrays) {
        SCOPED_TRACE(Variant::TypeName(v.VType()).toStdString());
        EXPECT_EQ(streamer.OleVariantToMemoryStream(v), nullptr);
    }
}

TEST_F(StreamerTest, StreamEqualComparesSizesThenBlocks)
{
    struct Case {
        const char* name;
        QByteArray a;
        QByteArray b;
        bool equal;
        std::vector<qint64> reads;
    };
    QByteArray differs = pattern(10000);
    // Inverting the byte at 9000 puts the only difference in the third 4096-byte block, which
    // starts at 8192.
    differs[9000] = char(~differs[9000]);
    // Different sizes are decided without any read. Equal sizes are read in 4096-byte blocks,
    // 10000 = 4096 + 4096 + 1808, and the differing case still reads all three because the
    // difference lies in the last. Two empty streams are equal without a read.
    const Case cases[] = {
        {"sizes 4096 and 4097", pattern(4096), pattern(4097), false, {}},
        {"equal 10,000 bytes", pattern(10000), pattern(10000), true, {4096, 4096, 1808}},
        {"last block differs", pattern(10000), differs, false, {4096, 4096, 1808}},
        {"both empty", QByteArray(), QByteArray(), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingStream a(c.a);
        CountingStream b(c.b);
        // Moving a to its middle shows the comparison starts from the beginning whatever the
        // position.
        a.SetPosition(c.a.size() / 2);
        EXPECT_EQ(streamer.StreamEqual(a, b), c.equal);
        EXPECT_EQ(a.reads, c.reads);
        EXPECT_EQ(b.reads, c.reads);
    }
}

TEST_F(StreamerTest, StreamToFileWritesFromThePositionInBlocksOf8192)
{
    struct Case {
        qint64 size;
        qint64 position;
        std::vector<qsizetype> blocks;
    };
    // Writing starts at the current position in blocks of at most 8192 bytes. 12000 bytes from
    // 5000 leave one block of 7000, and 20000 from 0 give 8192 + 8192 + 3616. A stream already at
    // its end writes nothing.
    const Case cases[] = {
        {12000, 5000, {7000}},
        {20000, 0, {8192, 8192, 3616}},
        {8192, 0, {8192}},
        {100, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " from " << c.position);
        const QByteArray bytes = pattern(c.size);
        TMemoryStream s(bytes);
        s.SetPosition(c.position);
        // The recording writer stands in for real handle writes, so handle 42 is never used for
        // real. It is reset to nullptr right after the call.
        platform::RecordingHandleWriter writer;
        platform::SetHandleWriter(&writer);
        streamer.StreamToFile(s, 42);
        platform::SetHandleWriter(nullptr);
        std::vector<qsizetype> sizes;
        for (const QByteArray& block : writer.blocks)
            sizes.push_back(block.size());
        EXPECT_EQ(sizes, c.blocks);
        EXPECT_EQ(writer.blocks.join(), bytes.mid(c.position));
        // The stream ends at its end, and each recorded write went to the handle that was passed.
        EXPECT_EQ(s.Position(), c.size);
        for (platform::FileHandle h : writer.handles)
            EXPECT_EQ(h, 42);
    }
}

TEST_F(StreamerTest, StreamToFileOnARealHandle)
{
    const QByteArray bytes = pattern(30000);
    TMemoryStream s(bytes);
    s.SetPosition(1000);
    const int fd = ::open(QFile::encodeName(File("out.bin")).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Writing "head" first moves the descriptor's offset to 4, and StreamToFile must continue from
    // there rather than write from the start.
    ASSERT_EQ(::write(fd, "head", 4), 4); // the handle's own position is respected
    streamer.StreamToFile(s, fd);
    ::close(fd);
    EXPECT_EQ(ReadFile(File("out.bin")), QByteArray("head") + bytes.mid(1000));

    // A handle that takes nothing is an error, not silent loss.
    TMemoryStream again(bytes);
    // Handle -1 accepts no bytes, and the failure must raise EWriteError.
    EXPECT_THROW(streamer.StreamToFile(again, -1), EWriteError);
}

TEST(Streamer, GlobalInstance)
{
    // Finalizing first gives a known start with no global instance. InitializeStreamer then
    // creates one with compression on, and FinalizeStreamer resets Convert to nullptr.
    FinalizeStreamer();
    EXPECT_EQ(Convert, nullptr);
    InitializeStreamer();
    ASSERT_NE(Convert, nullptr);
    EXPECT_TRUE(Convert->FCompressed);
    Convert->SetCompressed(false);
    EXPECT_FALSE(Convert->FCompressed);
    FinalizeStreamer();
    EXPECT_EQ(Convert, nullptr);
}

// ---- Blob fields -----------------------------------------------------------

namespace {

const QByteArray FiveBytes = Hex("01 02 03 04 05");

// A table with one row: a blob holding 01 02 03 04 05, an empty blob, a
// memo, a wide memo and three fields that are no blobs.
class BlobFields : public StreamerTest {
protected:
    void SetUp() override
    {
        table.SetName(QStringLiteral("cdsDocs"));
        // The single row gets values in every field except Copy, which stays empty and is treated
        // as null below. Title holds up to 10 characters and Code up to 4.
        table.FieldDefs() = {{QStringLiteral("Doc"), TFieldType::ftBlob}, {QStringLiteral("Copy"), TFieldType::ftBlob},
            {QStringLiteral("Note"), TFieldType::ftMemo}, {QStringLiteral("WNote"), TFieldType::ftWideMemo},
            {QStringLiteral("Title"), TFieldType::ftWideString, 10}, {QStringLiteral("Code"), TFieldType::ftString, 4},
            {QStringLiteral("Num"), TFieldType::ftInteger}};
        table.CreateDataSet();
        table.Append();
        Field("Doc")->SetAsBytes(FiveBytes);
        Field("Note")->SetAsBytes("memo");
        Field("WNote")->SetValue(Variant(U("บันทึก")));
        Field("Title")->SetValue(Variant(QStringLiteral("title")));
        Field("Code")->SetAsBytes("AB");
        Field("Num")->SetValue(Variant(42));
        // After Post the table is no longer in edit mode, which the tests of writes outside edit
        // mode rely on.
        table.Post();
    }

    TField* Field(const char* name) { return table.FieldByName(QString::fromLatin1(name)); }

    TClientDataSet table;
};

} // namespace

TEST_F(BlobFields, BlobToFileAndBackIntoAFieldInEditMode)
{
    // BlobToFile returns true after writing the Doc blob's five bytes to a new file.
    EXPECT_TRUE(streamer.BlobToFile(table, QStringLiteral("Doc"), File("doc.bin")));
    EXPECT_EQ(ToHex(ReadFile(File("doc.bin"))), ToHex(FiveBytes));

    table.Edit();
    // Inside Edit, FileToBlob stores the file in Copy, and the value survives Post.
    EXPECT_TRUE(streamer.FileToBlob(table, QStringLiteral("Copy"), File("doc.bin")));
    EXPECT_EQ(ToHex(Field("Copy")->AsBytes()), ToHex(FiveBytes));
    table.Post();
    EXPECT_EQ(ToHex(Field("Copy")->AsBytes()), ToHex(FiveBytes));

    // Not in edit mode: nothing is stored.
    WriteFile(File("other.bin"), "other");
    // FileToBlob returns false instead of throwing, and Copy keeps its five bytes.
    EXPECT_FALSE(streamer.FileToBlob(table, QStringLiteral("Copy"), File("other.bin")));
    EXPECT_EQ(ToHex(Field("Copy")->AsBytes()), ToHex(FiveBytes));
}

TEST_F(BlobFields, BlobToFileReplacesTheFileAsAWholeOrNotAtAll)
{
    const QByteArray old = pattern(3000);
    WriteFile(File("doc.bin"), old);
    // The 3000-byte old file is replaced by just the five bytes, and the empty Copy blob gives an
    // empty file rather than none.
    EXPECT_TRUE(streamer.BlobToFile(table, QStringLiteral("Doc"), File("doc.bin")));
    EXPECT_EQ(ToHex(ReadFile(File("doc.bin"))), ToHex(FiveBytes)) << "nothing of the longer old file remains";
    EXPECT_TRUE(streamer.BlobToFile(table, QStringLiteral("Copy"), File("empty.bin")));
    EXPECT_EQ(ReadFile(File("empty.bin")), QByteArray());

    WriteFile(File("doc.bin"), old);
    try {
        // An unknown field throws EDatabaseError naming the table, and the old file stays as it
        // was.
        streamer.BlobToFile(table, QStringLiteral("Nope"), File("doc.bin"));
        FAIL() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("cdsDocs: Field 'Nope' not found"));
    }
    EXPECT_EQ(ReadFile(File("doc.bin")), old);

    // A disk that takes only 1000 more bytes of this process's files.
    table.Edit();
    Field("Doc")->SetAsBytes(pattern(10000));
    table.Post();
    bool written = true;
    {
        const FileSizeLimit fullDisk(1000);
        ASSERT_TRUE(fullDisk.Active());
        // Here a failed write is reported by returning false rather than by throwing, unlike
        // VariantToFile. The old file stays and no partial file is left.
        written = streamer.BlobToFile(table, QStringLiteral("Doc"), File("doc.bin"));
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(ReadFile(File("doc.bin")), old);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList {"doc.bin", "empty.bin"})) << "no leftovers";
}

TEST_F(BlobFields, FilesThatCannotBeOpenedOrCreated)
{
    try {
        // A missing source throws EFOpenError. A target in a missing folder throws EFCreateError,
        // and only the start of that message is checked.
        streamer.FileToBlob(table, QStringLiteral("Doc"), File("missing.bin"));
        FAIL() << "no error";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(
            e.Message(), QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(File("missing.bin")));
    }
    try {
        streamer.BlobToFile(table, QStringLiteral("Doc"), File("no/such/folder/doc.bin"));
        FAIL() << "no error";
    } catch (const EFCreateError& e) {
        EXPECT_TRUE(
            e.Message().startsWith(QStringLiteral("Cannot create file \"%1\". ").arg(File("no/such/folder/doc.bin"))))
            << e.what();
    }
}

// A user who may write the file but not create files beside it still saves
// it: written in place. A file that is not there yet cannot be made there.
TEST_F(BlobFields, BlobToFileWritesInPlaceWhereTheFolderRefusesNewFiles)
{
    const QString target = WritableFileInApp(QStringLiteral("doc.bin"), pattern(3000));
    bool written = false;
    QString messageForNewFile;
    {
        WriteProtectedFolder protect(File("app"));
        // With the folder protected, the writable target is overwritten in place and BlobToFile
        // returns true. A new file in that folder still fails with EFCreateError.
        written = streamer.BlobToFile(table, QStringLiteral("Doc"), target);
        try {
            streamer.BlobToFile(table, QStringLiteral("Doc"), File("app/new.bin"));
        } catch (const EFCreateError& e) {
            messageForNewFile = e.Message();
        }
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(ToHex(ReadFile(target)), ToHex(FiveBytes)) << "nothing of the longer old file remains";
    EXPECT_EQ(QDir(File("app")).entryList(QDir::Files), QStringList {"doc.bin"});
    EXPECT_EQ(
        messageForNewFile, QStringLiteral("Cannot create file \"%1\". Permission denied").arg(File("app/new.bin")));
}

TEST_F(BlobFields, LoadFromBlobWritesTheFieldsBytesAtThePositionThenRewinds)
{
    struct Case {
        const char* field;
        QByteArray bytes;
    };
    // Each case writes from position 1 of "xyz" without cutting the stream. Num gives "x42",
    // overwriting y and z, while the five Doc bytes extend the stream to six bytes. Text and
    // number fields are written as their text and the wide memo as UTF-8, while the null Copy
    // leaves "xyz" as it was.
    const Case cases[] = {
        {"Doc", FiveBytes},
        {"Copy", QByteArray()}, // null: nothing is written
        {"Note", "memo"},
        {"WNote", U("บันทึก").toUtf8()},
        {"Title", "title"},
        {"Num", "42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        TMemoryStream s(QByteArray("xyz"));
        s.SetPosition(1);
        EXPECT_TRUE(streamer.LoadFromBlob(Field(c.field), &s));
        EXPECT_EQ(ToHex(s.Bytes()), ToHex(QByteArray("x") + c.bytes + QByteArray("xyz").mid(1 + c.bytes.size())));
        // Afterwards the stream is rewound to 0.
        EXPECT_EQ(s.Position(), 0);
    }
    TMemoryStream s;
    // A null field or a null stream makes LoadFromBlob return false.
    EXPECT_FALSE(streamer.LoadFromBlob(nullptr, &s));
    EXPECT_FALSE(streamer.LoadFromBlob(Field("Doc"), nullptr));
}

TEST_F(BlobFields, SaveToBlobStoresTheWholeStreamOnlyWhenTheFieldHoldsItExactly)
{
    struct Case {
        const char* name;
        const char* field;
        QByteArray stream;
        bool stored;
    };
    // A stream is stored only when the field can hold all of it unchanged. Invalid UTF-8 for the
    // wide memo, five characters for the 4-character Code and "12a" for the integer are refused
    // and leave the field as it was.
    const Case cases[] = {
        {"bytes into a blob", "Doc", Hex("00 FF 00 7F"), true},
        {"nothing into a blob", "Doc", QByteArray(), true},
        {"8-bit text into a memo", "Note", Hex("A1 A2 41"), true},
        {"UTF-8 into a wide memo", "WNote", U("ข้อความ").toUtf8(), true},
        {"bytes that are not UTF-8 into a wide memo", "WNote", Hex("C3 28"), false},
        {"too long for the text field", "Code", "ABCDE", false},
        {"fits the text field", "Code", "ABCD", true},
        {"a number into a number", "Num", "123", true},
        {"text into a number", "Num", "12a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table.Edit();
        const QByteArray before = Field(c.field)->AsBytes();
        TMemoryStream s(c.stream);
        s.SetPosition(c.stream.size() / 2); // the whole stream counts
        EXPECT_EQ(streamer.SaveToBlob(&s, Field(c.field)), c.stored);
        EXPECT_EQ(ToHex(Field(c.field)->AsBytes()), ToHex(c.stored ? c.stream : before));
        // Cancel throws away each case's change, so the next case starts from the posted row.
        table.Cancel();
    }

    // Not in edit or insert mode.
    TMemoryStream s(QByteArray("new"));
    EXPECT_FALSE(streamer.SaveToBlob(&s, Field("Doc")));
    EXPECT_EQ(ToHex(Field("Doc")->AsBytes()), ToHex(FiveBytes));
    // A null stream gives false, and so does a null field even in edit mode.
    EXPECT_FALSE(streamer.SaveToBlob(nullptr, Field("Doc")));
    table.Edit();
    EXPECT_FALSE(streamer.SaveToBlob(&s, nullptr));
    table.Cancel();
}

TEST_F(BlobFields, BlobFieldToOleVariantAndTheCompressOperations)
{
    // Doc gives its bytes and the empty Copy gives bounds 0 to -1, while WNote gives its UTF-8
    // bytes. The non-blob Title and Num give Null, and an unknown field throws EDatabaseError.
    const Variant doc = streamer.BlobFieldToOleVariant(table, QStringLiteral("Doc"));
    ASSERT_EQ(doc.VType(), varArray | varByte);
    EXPECT_EQ(ToHex(doc.ByteArrayData()), ToHex(FiveBytes));
    const Variant empty = streamer.BlobFieldToOleVariant(table, QStringLiteral("Copy"));
    ASSERT_EQ(empty.VType(), varArray | varByte);
    EXPECT_EQ(empty.Array()->Bounds()[0].low, 0);
    EXPECT_EQ(empty.Array()->Bounds()[0].high, -1);
    EXPECT_EQ(streamer.BlobFieldToOleVariant(table, QStringLiteral("WNote")).ByteArrayData(), U("บันทึก").toUtf8());
    EXPECT_TRUE(streamer.BlobFieldToOleVariant(table, QStringLiteral("Title")).IsNull());
    EXPECT_TRUE(streamer.BlobFieldToOleVariant(table, QStringLiteral("Num")).IsNull());
    EXPECT_THROW(streamer.BlobFieldToOleVariant(table, QStringLiteral("Nope")), EDatabaseError);

    table.Edit();
    TMemoryStream s(QByteArray("zzz"));
    // Both compressing operations return false in edit mode and change neither the field nor the
    // stream.
    EXPECT_FALSE(streamer.SaveToBlobCompress(&s, Field("Doc")));
    EXPECT_FALSE(streamer.LoadFromBlobCompress(Field("Doc"), &s));
    EXPECT_EQ(ToHex(Field("Doc")->AsBytes()), ToHex(FiveBytes));
    EXPECT_EQ(s.Bytes(), QByteArray("zzz"));
    table.Cancel();
}

// ---- Components and collections ----------------------------------------------

namespace {

class StreamerComponents : public StreamerTest {
protected:
    void SetUp() override { RegisterClass<TSample>(); }
    void TearDown() override { UnRegisterClass(TSample::staticMetaObject); }

    // Item i gets width copies of one letter that cycles from a to z: item 27 with width 3 gets
    // "bbb".
    static TCollection* captions(TCollection* c, int count, int width)
    {
        for (int i = 0; i < count; ++i)
            static_cast<TSampleItem*>(c->Add())->Caption = QString(width, QChar(u'a' + i % 26));
        return c;
    }
    static QStringList captionsOf(const TCollection& c)
    {
        QStringList list;
        for (int i = 0; i < c.Count(); ++i)
            list.append(static_cast<TSampleItem*>(c.Items(i))->Caption);
        return list;
    }
};

} // namespace

TEST_F(StreamerComponents, ComponentsThroughByteArraysAndText)
{
    TSample owner;
    auto* original = new TSample(&owner);
    original->SetName(QStringLiteral("smpDoc"));
    original->Caption = U("เอกสาร");
    original->Lines = {QStringLiteral("a"), QStringLiteral("b")};
    captions(original->Items(), 2, 3);

    const Variant v = streamer.ComponentToVariant(*original);
    ASSERT_EQ(v.VType(), varArray | varByte);
    EXPECT_EQ(v.Array()->Bounds()[0].low, 0);
    // The Variant holds exactly the bytes ComponentToBinary writes, with bounds from 0.
    EXPECT_EQ(v.ByteArrayData(), ComponentToBinary(*original));

    const std::unique_ptr<QObject> copy = streamer.VariantToComponent(v);
    auto* sample = qobject_cast<TSample*>(copy.get());
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->parent(), nullptr) << "a new component without an owner";
    EXPECT_EQ(sample->Name(), QStringLiteral("smpDoc"));
    EXPECT_EQ(sample->Caption, original->Caption);
    EXPECT_EQ(sample->Lines, original->Lines);
    EXPECT_EQ(captionsOf(*sample->Items()), captionsOf(*original->Items()));

    const QString text = streamer.ComponentToString(*original);
    EXPECT_TRUE(text.startsWith(QStringLiteral("object smpDoc: velkaro::testing::TSample\n"))) << text.toStdString();
    // The text form converts back to the very same binary bytes.
    EXPECT_EQ(ObjectTextToBinary(text), v.ByteArrayData());

    // A string Variant is refused with EVariantError. Bytes that are not a component stream raise
    // EReadError.
    EXPECT_THROW(streamer.VariantToComponent(Variant(QStringLiteral("object"))), EVariantError);
    try {
        streamer.VariantToComponent(Variant::FromBytes("not a component"));
        FAIL() << "no error";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Invalid stream format"));
    }
}

TEST_F(StreamerComponents, CollectionsThroughStreamsUseA4096ByteBuffer)
{
    TCollection stored(ItemClassOf<TSampleItem>());
    captions(&stored, 100, 40); // about 10,000 bytes
    const QByteArray bytes = CollectionToBinary(stored);
    // More than 8192 bytes guarantees two full 4096-byte writes and a remainder.
    ASSERT_GT(bytes.size(), 8192);

    WriteCountingStream out;
    out.WriteBuffer("head", 4);
    streamer.SaveCollectionToStream(stored, out);
    // After the 4-byte head, the collection arrives in 4096-byte writes, with the remainder last.
    EXPECT_EQ(out.writes, (std::vector<qint64> {4, 4096, 4096, bytes.size() - 8192}));
    EXPECT_EQ(out.Bytes().mid(4), bytes);

    // Read from the stream's position; the stream is left just after the collection.
    CountingStream in(QByteArray("head") + bytes + QByteArray("tail"));
    in.SetPosition(4);
    TCollection target(ItemClassOf<TSampleItem>());
    streamer.LoadCollectionFromStream(in, target);
    EXPECT_EQ(captionsOf(target), captionsOf(stored));
    // Loading starts at position 4 and must stop exactly after the collection, leaving "tail"
    // unread, with no read over 4096 bytes.
    EXPECT_EQ(in.Position(), 4 + bytes.size());
    for (qint64 n : in.reads)
        EXPECT_LE(n, 4096);

    // A failure leaves the collection and the stream's position alone.
    TSample notACollection;
    TMemoryStream wrong(ComponentToBinary(notACollection));
    wrong.SetPosition(0);
    try {
        // A component stream is no collection, so the read fails with "Invalid property value".
        // The stream goes back to position 0, and target keeps its 100 items.
        streamer.LoadCollectionFromStream(wrong, target);
        FAIL() << "no error";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Invalid property value"));
    }
    EXPECT_EQ(wrong.Position(), 0);
    EXPECT_EQ(target.Count(), 100);
}

TEST_F(StreamerComponents, CollectionsThroughFiles)
{
    TCollection stored(ItemClassOf<TSampleItem>());
    captions(&stored, 3, 5);
    // The 50000-byte old file is far longer than three short captions, so any tail left behind
    // would fail the comparison.
    WriteFile(File("items.vkc"), pattern(50000));
    streamer.SaveCollectionToFile(stored, File("items.vkc"));
    EXPECT_EQ(ReadFile(File("items.vkc")), CollectionToBinary(stored)) << "the longer old file is gone";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList {"items.vkc"});

    TCollection target(ItemClassOf<TSampleItem>());
    streamer.LoadCollectionFromFile(File("items.vkc"), target);
    EXPECT_EQ(captionsOf(target), captionsOf(stored));

    // A missing file throws EFOpenError, and a target in a missing folder throws EFCreateError.
    EXPECT_THROW(streamer.LoadCollectionFromFile(File("missing.vkc"), target), EFOpenError);
    EXPECT_THROW(streamer.SaveCollectionToFile(stored, File("no/such/folder/items.vkc")), EFCreateError);
}

TEST_F(StreamerComponents, SaveCollectionToFileWritesInPlaceWhereTheFolderRefusesNewFiles)
{
    TCollection stored(ItemClassOf<TSampleItem>());
    captions(&stored, 3, 5);
    const QString target = WritableFileInApp(QStringLiteral("items.vkc"), pattern(50000));
    QString messageForNewFile;
    {
        WriteProtectedFolder protect(File("app"));
        // The writable target is overwritten in place although the folder refuses new files, while
        // a new file there fails.
        streamer.SaveCollectionToFile(stored, target);
        try {
            streamer.SaveCollectionToFile(stored, File("app/new.vkc"));
        } catch (const EFCreateError& e) {
            messageForNewFile = e.Message();
        }
    }
    EXPECT_EQ(ReadFile(target), CollectionToBinary(stored)) << "the longer old file is gone";
    EXPECT_EQ(QDir(File("app")).entryList(QDir::Files), QStringList {"items.vkc"});
    EXPECT_EQ(
        messageForNewFile, QStringLiteral("Cannot create file \"%1\". Permission denied").arg(File("app/new.vkc")));
}
