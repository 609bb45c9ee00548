/*
 * Tests TBlockReader, which cuts a byte stream into whole blocks. Bytes go in through Feed, or are
 * written into the span from Room() and then reported with Commit. Finished blocks come out
 * through TakeBlock. A header that fails its checks stops the reader, which then reports Error and
 * ErrorDetail. DivertRest sends the rest of a payload into a caller's buffer, and the block keeps
 * only the part already read. The tests also show four limits on what the reader takes: it never
 * reads past the current block, it offers no room while a finished block waits, its room grows
 * with the bytes that have arrived, and nothing is diverted before the header is complete.
 */
#include "remote/BlockReader.h"

#include "remote/RemoteTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// A free-object request (payload: int 2) followed by a reply without payload.
const QByteArray TwoBlocks = Hex("05da0000 08000000 03000000 02000000  04db0000 00000000");

// The stream is fed in slices of 1, 3, 7 and 8 bytes and then whole, so headers and payloads split
// at many places.
TEST(BlockReader, CutsAStreamIntoBlocksWhateverThePiecesItArrivesIn)
{
    for (const qsizetype piece : {qsizetype(1), qsizetype(3), qsizetype(7), qsizetype(8), TwoBlocks.size()}) {
        SCOPED_TRACE(piece);
        TBlockReader reader;
        QList<QByteArray> blocks;
        for (qsizetype at = 0; at < TwoBlocks.size();) {
            const QByteArrayView rest = QByteArrayView(TwoBlocks).sliced(at, std::min(piece, TwoBlocks.size() - at));
            // Feed returns how many bytes it took, which can be fewer than offered, so the
            // position advances only by that amount.
            const qsizetype taken = reader.Feed(rest);
            at += taken;
            // Ready blocks are drained after every feed, because the reader takes nothing more
            // while a finished block waits.
            while (const DataBlockRef block = reader.TakeBlock())
                blocks.append(block->GetMemory().toByteArray());
            ASSERT_FALSE(reader.Failed());
            // Progress check: a feed that took nothing from a non-empty slice would make the loop
            // spin forever.
            ASSERT_TRUE(taken > 0 || rest.isEmpty());
        }
        ASSERT_EQ(blocks.size(), 2);
        EXPECT_EQ(ToHex(blocks[0]), "05 da 00 00 08 00 00 00 03 00 00 00 02 00 00 00");
        EXPECT_EQ(ToHex(blocks[1]), "04 db 00 00 00 00 00 00");
        EXPECT_FALSE(reader.InBlock());
    }
}

TEST(BlockReader, NeverTakesBytesBeyondTheBlockItReads)
{
    TBlockReader reader;
    // Of the 24 bytes offered, only the first block's 16 are taken.
    EXPECT_EQ(reader.Feed(TwoBlocks), 16);
    EXPECT_TRUE(reader.Room().empty()); // the first block waits to be taken
    ASSERT_NE(reader.TakeBlock(), nullptr);
    // Once the first block is taken, the remaining 8 bytes are accepted.
    EXPECT_EQ(reader.Feed(QByteArrayView(TwoBlocks).sliced(16)), 8);
    const DataBlockRef reply = reader.TakeBlock();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetSignature(), ResultSig | asCreateObject);
    EXPECT_EQ(reply->GetSize(), 0);
}

TEST(BlockReader, RefusesAHeaderItCannotTrustBeforeGivingRoomForItsPayload)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        qint64 maxPayload;
        qsizetype taken; // bytes the reader takes, fed byte by byte, before it stops
        TBlockReadError error;
        const char* detail;
    };
    const Case cases[] = {
        // Refused on its signature alone: the size field is never waited for.
        {"kind neither request nor reply", Hex("04120000 00000000 00"), MaxPayloadSize, 4, TBlockReadError::BadKind,
            "a block of kind 0x1200"},
        {"kind zero", Hex("00000000"), MaxPayloadSize, 4, TBlockReadError::BadKind, "a block of kind 0x0000"},
        {"negative size", Hex("02da0000 fcffffff 00"), MaxPayloadSize, 8, TBlockReadError::NegativeSize,
            "a size of -4"},
        {"the smallest negative size", Hex("02da0000 00000080 00"), MaxPayloadSize, 8, TBlockReadError::NegativeSize,
            "a size of -2147483648"},
        {"the largest size above a limit", Hex("02da0000 ffffff7f 00"), 1024 * 1024, 8, TBlockReadError::TooLarge,
            "a size of 2147483647 (at most 1048576)"},
        {"one byte above a limit", Hex("02db0000 01000000 00"), 0, 8, TBlockReadError::TooLarge,
            "a size of 1 (at most 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each header is fed byte by byte and then all at once.
        for (const qsizetype piece : {qsizetype(1), c.bytes.size()}) {
            SCOPED_TRACE(piece);
            TBlockReader reader(c.maxPayload);
            qsizetype taken = 0;
            for (qsizetype at = 0; at < c.bytes.size(); at += piece)
                taken += reader.Feed(QByteArrayView(c.bytes).sliced(at, std::min(piece, c.bytes.size() - at)));
            // Fed at once, the header's room is taken whole, never more.
            EXPECT_EQ(taken, piece == 1 ? c.taken : std::min<qsizetype>(c.bytes.size(), TDataBlock::HeaderSize));
            EXPECT_EQ(reader.Error(), c.error);
            EXPECT_EQ(reader.ErrorDetail(), QString::fromLatin1(c.detail));
            // A refused header leaves HeaderRead false, no room and no block.
            EXPECT_FALSE(reader.HeaderRead());
            EXPECT_TRUE(reader.Room().empty());
            EXPECT_EQ(reader.TakeBlock(), nullptr);
        }
    }
}

TEST(BlockReader, AcceptsABlockAtTheLimitAndAnyUpperHalfOfTheSignature)
{
    // The upper 16 bits of a signature are ignored on receipt.
    TBlockReader reader(4);
    // The limit is 4 and the payload is exactly 4 bytes, so all 12 bytes are accepted.
    EXPECT_EQ(reader.Feed(Hex("04db3412 04000000 09000000")), 12);
    const DataBlockRef block = reader.TakeBlock();
    ASSERT_NE(block, nullptr);
    // Only the low 16 bits are compared, since the upper half may be anything.
    EXPECT_EQ(block->GetSignature() & 0xFFFF, ResultSig | asCreateObject);
    EXPECT_EQ(ToHex(block->Unread().toByteArray()), "09 00 00 00");
}

TEST(BlockReader, GivesRoomByWhatArrivedNotByWhatTheHeaderAnnounces)
{
    TBlockReader reader;
    reader.Feed(Hex("02db0000 ffffff7f")); // 2 GiB announced
    ASSERT_TRUE(reader.HeaderRead());
    EXPECT_EQ(reader.PayloadSize(), MaxPayloadSize);
    // The room stays within 64 KiB although the announced size is far larger.
    EXPECT_LE(reader.Room().size(), size_t(64 * 1024));
    // Committing zero bytes adds nothing, and the reader stays inside the block.
    reader.Commit(0);
    EXPECT_EQ(reader.PayloadArrived(), 0);
    EXPECT_TRUE(reader.InBlock());
}

} // namespace

namespace {

TEST(BlockReader, ADivertedPayloadPassesThroughTheOwnersBufferAndTheBlockKeepsItsHead)
{
    // A reply of 4 + 10 payload bytes, then a request that is read as usual.
    const QByteArray tail = "0123456789";
    const QByteArray stream = Block(0xDB02, "head" + tail) + Block(0xDA05, Int(2));
    for (const qsizetype bufferSize : {qsizetype(1), qsizetype(3), qsizetype(64)}) {
        SCOPED_TRACE(bufferSize);
        TBlockReader reader;
        QByteArray buffer(bufferSize, '\0');
        QByteArray diverted;
        qsizetype at = 0;
        // Stands in for a socket read. It copies as many bytes as the room, most and the rest of
        // the stream allow, then commits them.
        const auto readInto = [&](std::span<char> room, qsizetype most) {
            const qsizetype n = std::min({qsizetype(room.size()), most, stream.size() - at});
            std::memcpy(room.data(), stream.constData() + at, size_t(n));
            at += n;
            reader.Commit(n);
            return n;
        };
        // The header is read in pieces of at most 8 bytes, then exactly 4 payload bytes, which
        // stay in the block.
        while (!reader.HeaderRead())
            readInto(reader.Room(), 8);
        readInto(reader.Room(), 4);
        ASSERT_EQ(reader.PayloadKept(), 4);
        EXPECT_EQ(reader.PayloadSoFar(), QByteArrayView("head"));
        reader.DivertRest(std::span<char>(buffer.data(), size_t(buffer.size())));
        ASSERT_TRUE(reader.Diverted());
        while (true) {
            const std::span<char> room = reader.Room();
            if (room.empty())
                break;
            // After DivertRest, the room is always the caller's buffer and never larger than it,
            // so a 1-byte buffer takes ten rounds for the 10-byte tail.
            ASSERT_EQ(room.data(), buffer.data());
            ASSERT_LE(qsizetype(room.size()), bufferSize);
            const qsizetype n = readInto(room, 1 << 20);
            diverted += QByteArrayView(room.data(), n);
        }
        EXPECT_EQ(diverted, tail);
        // Kept plus diverted: 4 + 10 = 14.
        EXPECT_EQ(reader.PayloadArrived(), 14);
        const DataBlockRef reply = reader.TakeBlock();
        ASSERT_NE(reply, nullptr);
        // The block holds only the 4 bytes read before the diversion.
        EXPECT_EQ(Payload(*reply), QByteArray("head"));
        // The diversion ends with its block.
        EXPECT_FALSE(reader.Diverted());

        // The next block is read into the reader as usual.
        EXPECT_EQ(reader.Feed(QByteArrayView(stream).sliced(at)), stream.size() - at);
        const DataBlockRef request = reader.TakeBlock();
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(Payload(*request), Int(2));
    }
}

TEST(BlockReader, NothingIsDivertedBeforeTheHeaderIsWhole)
{
    TBlockReader reader;
    char buffer[16];
    // Only 6 of the 8 header bytes are fed, so the header is incomplete.
    reader.Feed(Hex("02db0000 0a00"));
    reader.DivertRest(buffer);
    EXPECT_FALSE(reader.Diverted());
    // DivertRest was ignored: the room is still the 2 missing header bytes.
    EXPECT_EQ(reader.Room().size(), 2u);
}

} // namespace
