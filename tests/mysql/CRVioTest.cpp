/*
 * Tests the base endpoint's read path with a scripted endpoint that counts receives and pauses.
 * Small reads come from a single read-ahead fill. A large read drains that buffer and then
 * receives directly. A receive that brings nothing ends the read after a pause.
 */
#include "mysql/wire/CRVio.h"

#include "support/ScriptedVio.h"

#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

TEST(CRVio, SmallReadsAreServedFromTheReadAheadBuffer)
{
    ScriptedVio vio;
    vio.Connect();
    // The stream is longer than the read-ahead buffer, and byte i holds char(i), so a misplaced
    // offset shows in the data.
    QByteArray stream(TCRVio::ReadAheadSize + 3616, Qt::Uninitialized);
    for (int i = 0; i < stream.size(); ++i)
        stream[i] = char(i);
    vio.Answer(stream);

    char header[4];
    ASSERT_EQ(vio.Read(header, 4), 4);
    EXPECT_EQ(vio.receives, 1); // one receive filled the read-ahead buffer
    char small[100];
    ASSERT_EQ(vio.Read(small, 100), 100);
    EXPECT_EQ(vio.receives, 1);
    EXPECT_EQ(small[0], stream[4]);

    // A large read takes the rest of the buffer, then receives directly.
    QByteArray big(stream.size() - 104, Qt::Uninitialized);
    ASSERT_EQ(vio.Read(big.data(), big.size()), big.size());
    // The first 104 bytes went to the header and the small read.
    EXPECT_TRUE(big == stream.sliced(104));
    EXPECT_EQ(vio.receives, 2);
    EXPECT_EQ(vio.pauses, 0);
}

TEST(CRVio, AReceiveThatBringsNothingEndsTheReadAfterAPause)
{
    ScriptedVio vio;
    vio.Connect();
    vio.SetMaxChunk(1000);
    vio.Answer(QByteArray(3000, 'a')).Hangup();
    QByteArray big(5000, Qt::Uninitialized);
    // Chunks of at most 1000 bytes bring 3000 bytes before the hang-up, and the read returns that
    // partial count.
    EXPECT_EQ(vio.Read(big.data(), big.size()), 3000);
    EXPECT_EQ(vio.pauses, 1);
    EXPECT_EQ(vio.LastError(), QString()); // an orderly close
    char small[10];
    EXPECT_EQ(vio.Read(small, 10), 0);
    EXPECT_EQ(vio.pauses, 2);
}
