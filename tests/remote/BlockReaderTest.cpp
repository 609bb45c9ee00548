#include "remote/BlockReader.h"

#include "remote/RemoteTestSupport.h"

#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// A free-object request (payload: int 2) followed by a reply without payload.
const QByteArray TwoBlocks = Hex("05da0000 08000000 03000000 02000000  04db0000 00000000");

TEST(BlockReader, CutsAStreamIntoBlocksWhateverThePiecesItArrivesIn)
{
    for (const qsizetype piece : {qsizetype(1), qsizetype(3), qsizetype(7), qsizetype(8), TwoBlocks.size()}) {
        SCOPED_TRACE(piece);
        TBlockReader reader;
        QList<QByteArray> blocks;
        for (qsizetype at = 0; at < TwoBlocks.size();) {
            const QByteArrayView rest = QByteArrayView(TwoBlocks).sliced(at, std::min(piece, TwoBlocks.size() - at));
            const qsizetype taken = reader.Feed(rest);
            at += taken;
            while (const DataBlockRef block = reader.TakeBlock())
                blocks.append(block->GetMemory().toByteArray());
            ASSERT_FALSE(reader.Failed());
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
    EXPECT_EQ(reader.Feed(TwoBlocks), 16);
    EXPECT_TRUE(reader.Room().empty()); // the first block waits to be taken
    ASSERT_NE(reader.TakeBlock(), nullptr);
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
        QByteArray header;
        qint64 maxPayload;
        TBlockReadError error;
        const char* detail;
    };
    const Case cases[] = {
        {"kind neither request nor reply", Hex("04120000 00000000"), MaxPayloadSize, TBlockReadError::BadKind,
            "a block of kind 0x1200"},
        {"negative size", Hex("02da0000 fcffffff"), MaxPayloadSize, TBlockReadError::NegativeSize, "a size of -4"},
        {"the largest size above a limit", Hex("02da0000 ffffff7f"), 1024 * 1024, TBlockReadError::TooLarge,
            "a size of 2147483647 (at most 1048576)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TBlockReader reader(c.maxPayload);
        EXPECT_EQ(reader.Feed(c.header + Hex("00")), 8);
        EXPECT_EQ(reader.Error(), c.error);
        EXPECT_EQ(reader.ErrorDetail(), QString::fromLatin1(c.detail));
        EXPECT_TRUE(reader.Room().empty());
        EXPECT_EQ(reader.TakeBlock(), nullptr);
    }
}

TEST(BlockReader, GivesRoomByWhatArrivedNotByWhatTheHeaderAnnounces)
{
    TBlockReader reader;
    reader.Feed(Hex("02db0000 ffffff7f")); // 2 GiB announced
    ASSERT_TRUE(reader.HeaderRead());
    EXPECT_EQ(reader.PayloadSize(), MaxPayloadSize);
    EXPECT_LE(reader.Room().size(), size_t(64 * 1024));
    reader.Commit(0);
    EXPECT_EQ(reader.PayloadArrived(), 0);
    EXPECT_TRUE(reader.InBlock());
}

} // namespace
