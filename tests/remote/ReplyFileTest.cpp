// A large reply of bytes kept in a file as it arrives: what the transport
// keeps in the block and what in the file, which replies stay in memory,
// and that no failure leaves a file behind or the link out of step.

#include "core/Exceptions.h"
#include "remote/LinkMessages.h"
#include "remote/RemoteErrors.h"
#include "remote/RemoteTestSupport.h"
#include "remote/SocketTransport.h"
#include "support/FileSizeLimit.h"
#include "support/Fixtures.h"
#include "support/TcpPeer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// One MiB: a payload has to be larger than this before the transport puts its bytes in a file. The
// cases below are sized as multiples of it, or just under or over it.
constexpr qint64 Threshold = 1 << 20;

// Builds a successful Invoke reply. Int(0) is the result code, followed by the byte array. The
// payload head is 28 bytes: 8 for the code, then 20 for the array's type, dimension count, bound
// and two counts. The data follows that head, so the payload is 28 plus bytes.size().
QByteArray bytesReply(const QByteArray& bytes)
{
    return Block(ResultSig | asInvoke, Int(0) + ByteArray(bytes));
}

// The reply to a GetID, read after the large one to show the stream in step.
const QByteArray NextReply = Block(ResultSig | asGetID, Int(0) + Int(7));

// Includes hidden files and leaves out . and .., so any leftover temporary file in the folder
// shows up in the comparison.
QStringList files(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A transport connected over loopback to a peer that sends the scripted bytes once and then waits.
// This lets a second Receive read whatever follows the first reply.
struct Link {
    // Members are initialised in declaration order, so the peer is listening before the
    // constructor body asks for its port. The destructor disconnects the client, which ends the
    // peer's one-byte read.
    explicit Link(QByteArray bytes, TReplyFiles files)
        : peer([bytes](platform::TcpSocket& client) {
            TcpPeer::WriteAll(client, bytes);
            TcpPeer::ReadExactly(client, 1); // until the client closes
        })
    {
        transport.SetReplyFiles(std::move(files));
        transport.SetHost(QStringLiteral("127.0.0.1"));
        transport.SetPort(quint16(peer.Port()));
        transport.SetConnected(true);
        transport.GetWaitEvent();
    }
    ~Link() { transport.SetConnected(false); }

    TcpPeer peer;
    TSocketTransport transport;
};

// Reply-file settings for a temporary folder, using the test prefix and Threshold. Hashing is off
// unless asked for; MemoryLimit is left unset here.
TReplyFiles into(const QTemporaryDir& dir, TFileBytes::Hashing hashing = TFileBytes::Hashing::Off)
{
    return {dir.path(), QStringLiteral("Velkaro.exe.download-"), Threshold, hashing};
}

// 3 * Threshold + 7 bytes is well over Threshold. The block keeps only the 28-byte head, and the
// file holds all the array's bytes.
TEST(ReplyFile, ALargeReplyOfBytesArrivesIntoAFileThatTheDecodedArrayKeeps)
{
    QTemporaryDir dir;
    const QByteArray bytes = NoiseBytes(3 * Threshold + 7);
    std::optional<Variant> result;
    {
        Link link(bytesReply(bytes) + NextReply, into(dir, TFileBytes::Hashing::Sha256));
        const DataBlockRef block = link.transport.Receive(true);
        ASSERT_NE(block, nullptr);
        // The block keeps the head; the bytes are in the file.
        EXPECT_EQ(block->GetSignature(), ResultSig | asInvoke);
        EXPECT_EQ(Payload(*block), Int(0) + ByteArray(bytes).left(20));
        EXPECT_EQ(block->FileTailSize(), bytes.size());
        ASSERT_EQ(files(dir).size(), 1);

        TNoObjectReferences none;
        // The decoded byte array refers to the same file, so its hash and contents can be checked
        // against the bytes that were sent.
        const TInvokeReply reply = DecodeInvokeReply(*block, none, 0, true);
        EXPECT_EQ(reply.Code, ResultCode::Ok);
        ASSERT_TRUE(reply.Result.has_value());
        result = reply.Result;
        ASSERT_EQ(result->VType(), varArray | varByte);
        const FileBytesRef file = result->Array()->File();
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->Sha256Hex(),
            QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        EXPECT_EQ(result->ByteArrayData(), bytes);

        // Reading the following GetID reply intact shows that the file tail was consumed exactly,
        // with the stream left at the next block.
        const DataBlockRef next = link.transport.Receive(true);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->GetMemory(), QByteArrayView(NextReply));
    }
    // The link and block are gone, but the result still holds the file. Releasing the last Variant
    // is what removes it.
    EXPECT_EQ(files(dir).size(), 1);
    result.reset();
    EXPECT_EQ(files(dir), QStringList());
}

TEST(ReplyFile, OtherBlocksStayInMemory)
{
    const QByteArray bytes = NoiseBytes(Threshold + 100);
    // Threshold - 28 bytes gives a payload of 28 + (Threshold - 28) = Threshold, which equals the
    // threshold but does not exceed it.
    const QByteArray exactlyThreshold = NoiseBytes(Threshold - 28);
    struct Case {
        const char* name;
        QByteArray block;
        bool folder;
    };
    // Each case misses one condition for a file: no folder is named, the payload is not above
    // Threshold, the signature is a call, the result code is not zero, more follows the bytes, or
    // the block is an error.
    const Case cases[] = {
        {"no folder named", bytesReply(bytes), false},
        {"a payload of just the threshold", bytesReply(exactlyThreshold), true},
        {"a request of the server", Block(CallSig | asInvoke, Int(0) + ByteArray(bytes)), true},
        {"a failed call",
            Block(
                ResultSig | asInvoke, Int(qint32(0x80020009)) + Int(5) + Text(QStringLiteral("no")) + ByteArray(bytes)),
            true},
        {"bytes that are not the whole rest", Block(ResultSig | asInvoke, Int(0) + ByteArray(bytes) + Int(1)), true},
        {"an error block", Block(ResultSig | asError, Text(QString(int(Threshold), u'x'))), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // An empty TReplyFiles names no folder. The directory is still created so the same files()
        // check applies.
        Link link(c.block + NextReply, c.folder ? into(dir) : TReplyFiles {});
        const DataBlockRef block = link.transport.Receive(true);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->FileTailSize(), 0);
        // The whole block, header included, must arrive unchanged in memory.
        EXPECT_TRUE(block->GetMemory() == QByteArrayView(c.block));
        EXPECT_EQ(files(dir), QStringList());
        const DataBlockRef next = link.transport.Receive(true);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->GetMemory(), QByteArrayView(NextReply));
    }
}

TEST(ReplyFile, APeerThatDropsAnywhereInTheReplyLeavesNoFile)
{
    // whole is 8 + 28 + 2 * Threshold + 3 bytes long. The cuts run from the bare header, through
    // the 28-byte head, to one byte short of the end.
    const QByteArray bytes = NoiseBytes(2 * Threshold + 3);
    const QByteArray whole = bytesReply(bytes);
    const struct {
        const char* name;
        qsizetype cut; // bytes of the block the peer sends before it closes
    } cases[] = {
        {"the header only", 8},
        {"the first byte of the head", 9},
        {"inside the head", 8 + 17},
        {"the head whole", 8 + 28},
        {"the first byte of the program", 8 + 28 + 1},
        {"a piece of 128 KiB", 8 + 28 + (128 << 10)},
        {"a piece of 128 KiB and one", 8 + 28 + (128 << 10) + 1},
        {"1 MiB", 8 + 28 + Threshold},
        {"the middle", whole.size() / 2},
        {"all but the last byte", whole.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // The peer closes once it has sent its part.
        TcpPeer peer([&](platform::TcpSocket& client) { TcpPeer::WriteAll(client, whole.left(c.cut)); });
        TSocketTransport transport;
        transport.SetReplyFiles(into(dir, TFileBytes::Hashing::Sha256));
        transport.SetHost(QStringLiteral("127.0.0.1"));
        transport.SetPort(quint16(peer.Port()));
        transport.SetConnected(true);
        transport.GetWaitEvent();
        try {
            transport.Receive(true);
            ADD_FAILURE() << "no error";
        } catch (const ESocketConnectionError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Error reading from socket"));
        }
        // Whether or not the file was already opened when the peer dropped, nothing may remain in
        // the folder.
        EXPECT_EQ(files(dir), QStringList());
    }
}

TEST(ReplyFile, AFileThatCannotBeWrittenFailsTheReplyOnceItHasArrivedAndTheLinkGoesOn)
{
    // Each case uses a fresh Link, so the data left over from one case never reaches the next.
    const QByteArray bytes = NoiseBytes(3 * Threshold);
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("gone"));
    struct Case {
        const char* name;
        QString folder;
        rlim_t fileLimit; // 0: none
        const char* errorClass;
        QString message;
    };
    // The size limit of Threshold + 5 lets the file start and then fails a later write. The
    // missing folder makes creating the file fail outright.
    const Case cases[] = {
        {"a full disk", dir.path(), rlim_t(Threshold + 5), "EWriteError",
            QStringLiteral("Stream write error: File too large")},
        {"a folder that is gone", missing, 0, "EFCreateError",
            QStringLiteral("Cannot create file \"%1/Velkaro.exe.download-").arg(missing)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link(bytesReply(bytes) + NextReply, {c.folder, QStringLiteral("Velkaro.exe.download-"), Threshold});
        // The limit is set only after the Link is built and is released before the file and
        // next-reply checks. This way it affects only the writing of the reply.
        std::optional<FileSizeLimit> full;
        if (c.fileLimit > 0)
            full.emplace(c.fileLimit);
        try {
            link.transport.Receive(true);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.ClassName(), c.errorClass);
            EXPECT_TRUE(e.Message().startsWith(c.message)) << e.Message().toStdString();
        }
        full.reset();
        EXPECT_EQ(files(dir), QStringList());
        // The link is still connected, and the next reply arrives whole. So even a failed reply is
        // read to its end before the error is raised.
        EXPECT_TRUE(link.transport.GetConnected());
        const DataBlockRef next = link.transport.Receive(true);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->GetMemory(), QByteArrayView(NextReply));
    }
}

TEST(ReplyFile, AnOwnerThatNamesAFolderHoldsNoOtherReplyAboveItsMemoryLimit)
{
    // Anything but bytes above the limit is refused as soon as its head
    // shows it, before the payload is held; bytes above it still go into
    // the file, and a reply under it stays in memory.
    const qint64 limit = 2 * Threshold;
    // 3 * Threshold is above the 2 * Threshold limit, while Threshold + 9 plus its head stays
    // under it. The text case holds limit characters, which is twice limit in UTF-16 bytes.
    const QByteArray big = NoiseBytes(3 * Threshold);
    struct Case {
        const char* name;
        QByteArray block;
        bool refused;
    };
    const Case cases[] = {
        {"a failed call with a large text",
            Block(ResultSig | asInvoke, Int(qint32(0x80020009)) + Int(5) + Text(QString(int(limit), u'x'))), true},
        {"bytes followed by more", Block(ResultSig | asInvoke, Int(0) + ByteArray(big) + Int(1)), true},
        {"bytes that are the whole rest", bytesReply(big), false},
        {"bytes under the limit, not the whole rest",
            Block(ResultSig | asInvoke, Int(0) + ByteArray(NoiseBytes(Threshold + 9)) + Int(1)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        TReplyFiles settings = into(dir);
        settings.MemoryLimit = limit;
        Link link(c.block + NextReply, settings);
        // Accepted replies are only checked to arrive. Whether they went to a file or to memory is
        // covered by the earlier tests.
        if (!c.refused) {
            const DataBlockRef block = link.transport.Receive(true);
            ASSERT_NE(block, nullptr);
            continue;
        }
        try {
            link.transport.Receive(true);
            ADD_FAILURE() << "no error";
        } catch (const ESocketConnectionError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Invalid data packet"));
        }
        // A refused reply must leave no file, even though a folder was named.
        EXPECT_EQ(files(dir), QStringList());
    }
}

} // namespace
