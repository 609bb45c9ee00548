// SHA-256 against the standard's own examples and against libsodium's, for
// each engine this processor runs, with the bytes added in every kind of
// piece (inside a block, across block edges, many blocks at once).
#include "core/Sha256.h"

#include <QList>
#include <QRandomGenerator>

#include <sodium.h>

#include <gtest/gtest.h>

using velkaro::release::Sha256;

namespace {

// The portable engine always runs. The instruction engine is added only where Runs reports that
// this processor has it.
QList<Sha256::Engine> enginesHere()
{
    QList<Sha256::Engine> engines {Sha256::Engine::Portable};
    if (Sha256::Runs(Sha256::Engine::ShaInstructions))
        engines << Sha256::Engine::ShaInstructions;
    return engines;
}

const char* engineName(Sha256::Engine engine)
{
    return engine == Sha256::Engine::Portable ? "portable" : "SHA instructions";
}

// A one-shot digest from libsodium, a separate implementation. It is written as lower-case hex,
// the same form HexDigest must give.
QString reference(const QByteArray& bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.constData()), quint64(bytes.size()));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}

// Adds Bytes in pieces of Piece bytes (the last one shorter).
QString hashInPieces(Sha256::Engine engine, const QByteArray& bytes, qsizetype piece)
{
    Sha256 hash(engine);
    // The last piece is whatever is left. A piece larger than the input makes a single Add of
    // everything.
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        hash.Add(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
    return hash.HexDigest();
}

} // namespace

// Checks standard example messages, including a million 'a's, each hashed in one Add.
TEST(Sha256, GivesTheStandardsDigests)
{
    struct Case {
        QByteArray bytes;
        const char* digest;
    };
    const QList<Case> cases {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {QByteArray(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Sha256::Engine engine : enginesHere()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << engineName(engine) << ", " << c.bytes.size() << " bytes");
            Sha256 hash(engine);
            hash.Add(c.bytes);
            EXPECT_EQ(hash.HexDigest().toStdString(), c.digest);
        }
    }
    // The skip comes after the portable engine has run, so its results still count while the run
    // is marked as not covering the second engine.
    if (!Sha256::Runs(Sha256::Engine::ShaInstructions))
        GTEST_SKIP() << "this processor has no SHA instructions: only the portable engine was checked";
}

TEST(Sha256, AgreesWithLibsodiumWhateverThePieces)
{
    // sodium_init returns 0 or 1 on success and -1 on failure; libsodium must be set up before
    // reference runs.
    ASSERT_GE(sodium_init(), 0);
    // A fixed seed, so the same bytes come back on every run and a failure can be repeated.
    QRandomGenerator random(20261213);
    QList<qsizetype> sizes;
    // Every length from 0 to 200 crosses the 64-byte block edge and the 55/56-byte point past
    // which the padding and length no longer fit in the last block.
    for (qsizetype size = 0; size <= 200; ++size)
        sizes << size;
    sizes << 1000 << 4096 + 13 << (1 << 20) + 7;
    // Pieces from 55 to 65 land around those edges. 1 << 30 is larger than any input, so it hashes
    // everything in one Add.
    const QList<qsizetype> pieces {1, 3, 55, 56, 63, 64, 65, 128, 1000, 128 * 1024, 1 << 30};
    for (const qsizetype size : sizes) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& c : bytes)
            c = char(random.generate());
        const QString expected = reference(bytes);
        for (const Sha256::Engine engine : enginesHere()) {
            for (const qsizetype piece : pieces) {
                // Small pieces are skipped for the two largest inputs only, to keep the run short.
                if (size > 4096 && piece < 55)
                    continue; // a byte at a time over a mebibyte proves nothing more
                SCOPED_TRACE(
                    testing::Message() << engineName(engine) << ", " << size << " bytes in pieces of " << piece);
                ASSERT_EQ(hashInPieces(engine, bytes, piece), expected);
            }
        }
    }
}
