// The signed release against vectors made with OpenSSL, not with this code
// (fixtures/release-signature/README).

#include "core/ReleaseManifest.h"
#include "platform/Errors.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::release;

namespace {

// A fixed 64-hex-digit (32-byte) seed; the key pair made from it must match the fixtures.
const QByteArray Seed = QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public key the seed must yield, as base64 text. OtherPublicKey has its own signature
// fixture, used to check that keys are not interchangeable.
const QString PublicKey = QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
const QString OtherPublicKey = QStringLiteral("WGBEXLAbX4e2E4anBjOEOLn3bOFJHqYaKL65WK6LtOA=");

// Reads a file from the release-signature fixtures folder. A missing file throws, and gtest
// reports that as a failure of the running test.
QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(VELKARO_TEST_FIXTURES "/release-signature/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("missing fixture ") + name);
    return file.readAll();
}

// name is the base name of the fixtures: "<name>.manifest" holds the expected bytes and
// "<name>.sig" the expected signature.
struct Vector {
    const char* name;
    TReleaseManifest manifest;
};

// Fields in order: program, version, seq, size, and the lower-case hex SHA-256 of the program.
const Vector Vectors[] = {
    {"velkaro-2.1.0",
        {QStringLiteral("Velkaro"), QStringLiteral("2.1.0"), 7, 15,
            QStringLiteral("cb7fbcc757ef13dcbd37dbfbf0a4e0aface09c74da509a7169b18d9a25d97208")}},
    // A Thai version text with a blank, numbers beyond 32 bits.
    {"thai-version",
        {QStringLiteral("Velkaro"), QStringLiteral("รุ่น 3.0 beta"), 9007199254740993LL, 4294967296LL,
            QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")}},
};

// DecodePublicKey reports a problem through why. A non-empty why fails the test here, but whatever
// key came back is still returned.
QByteArray publicKey(const QString& text)
{
    QString why;
    const QByteArray key = DecodePublicKey(text, why);
    EXPECT_TRUE(why.isEmpty()) << why.toStdString();
    return key;
}

} // namespace

// Checks the serialized bytes, the signature and the verdict for each vector against the fixtures.
TEST(ReleaseManifest, BytesAndSignaturesMatchTheVectors)
{
    const TKeyPair pair = KeyPairFromSeed(Seed);
    // The seed must yield exactly the public key given as text.
    EXPECT_EQ(pair.PublicKey, publicKey(PublicKey));
    for (const Vector& v : Vectors) {
        SCOPED_TRACE(v.name);
        const QByteArray expected = fixture((std::string(v.name) + ".manifest").c_str());
        const QByteArray bytes = ManifestBytes(v.manifest);
        // On a mismatch, both byte strings are printed in hex to show where they part.
        EXPECT_EQ(bytes, expected) << bytes.toHex().toStdString() << "\n" << expected.toHex().toStdString();
        const QString signature = QString::fromLatin1(fixture((std::string(v.name) + ".sig").c_str()));
        // Ed25519 is deterministic: our signature is the one OpenSSL made.
        EXPECT_EQ(Sign(v.manifest, pair.SecretKey), signature);
        QString why;
        EXPECT_EQ(Verify(v.manifest, signature, pair.PublicKey, why), Verdict::Valid) << why.toStdString();
    }
}

// The digests in the vectors are real: those of "the new program" and of no bytes.
TEST(ReleaseManifest, TheDigestInTheVectorIsThatOfTheProgram)
{
    EXPECT_EQ(Sha256Hex("the new program"), Vectors[0].manifest.Sha256);
    EXPECT_EQ(Sha256Hex(""), Vectors[1].manifest.Sha256);
    // FIPS 180-2, "abc", and the same bytes arriving in pieces.
    const QString abc = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex("abc"), abc);
    // The hash also takes its input in pieces, an empty piece included, and must reach the same
    // digest.
    Sha256 pieces;
    pieces.Add("a");
    pieces.Add("");
    pieces.Add("bc");
    EXPECT_EQ(pieces.HexDigest(), abc);
}

// Checks that one small change to any field, or the wrong key, turns a valid signature into a
// mismatch.
TEST(ReleaseManifest, AnyChangedFactOrAnotherKeyFailsTheSignature)
{
    const TReleaseManifest good = Vectors[0].manifest;
    const QString signature = QString::fromLatin1(fixture("velkaro-2.1.0.sig"));
    // A plain function pointer is enough, because the lambdas below capture nothing.
    struct Change {
        const char* name;
        void (*apply)(TReleaseManifest&);
    };
    // Each change is as small as it gets: the case of one letter, one trailing blank, seq one
    // lower, size one higher, and the last hex digit (8 in this vector) becoming 9.
    const Change changes[] = {
        {"program", [](TReleaseManifest& m) { m.Program = QStringLiteral("velkaro"); }},
        {"version", [](TReleaseManifest& m) { m.Version = QStringLiteral("2.1.0 "); }},
        {"older seq", [](TReleaseManifest& m) { m.Seq = 6; }},
        {"size", [](TReleaseManifest& m) { m.Size = 16; }},
        {"sha256", [](TReleaseManifest& m) { m.Sha256[63] = u'9'; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        TReleaseManifest changed = good;
        change.apply(changed);
        QString why;
        // Every changed manifest is still well formed, so the verdict is Mismatch, not Malformed,
        // and a reason is given.
        EXPECT_EQ(Verify(changed, signature, publicKey(PublicKey), why), Verdict::Mismatch);
        EXPECT_FALSE(why.isEmpty());
    }
    QString why;
    EXPECT_EQ(Verify(good, signature, publicKey(OtherPublicKey), why), Verdict::Mismatch);
    const QString otherSignature = QString::fromLatin1(fixture("velkaro-2.1.0.other-key.sig"));
    // The other key's signature is valid only under the other key.
    EXPECT_EQ(Verify(good, otherSignature, publicKey(OtherPublicKey), why), Verdict::Valid) << why.toStdString();
    EXPECT_EQ(Verify(good, otherSignature, publicKey(PublicKey), why), Verdict::Mismatch);
}

// Checks that bad input gives the verdict Malformed, kept apart from Mismatch.
TEST(ReleaseManifest, MalformedSignaturesAndManifestsAreToldApartFromMismatches)
{
    const TReleaseManifest good = Vectors[0].manifest;
    const QString signature = QString::fromLatin1(fixture("velkaro-2.1.0.sig"));
    struct Case {
        const char* name;
        QString signature;
        TReleaseManifest manifest;
    };
    // Three manifests that cannot be taken as they stand: a line break in the version, upper-case
    // hex in the digest, and a negative seq.
    TReleaseManifest lineBreak = good;
    lineBreak.Version = QStringLiteral("2.1.0\nseq=99");
    TReleaseManifest upperHex = good;
    upperHex.Sha256 = good.Sha256.toUpper();
    TReleaseManifest negative = good;
    negative.Seq = -1;
    // A 64-byte signature is 88 base64 characters ending in "==". The cases cut it to 63 bytes, or
    // drop those two padding characters, so both length and padding are enforced.
    const Case cases[] = {
        {"empty", QString(), good},
        {"not base64", QStringLiteral("not a signature!"), good},
        {"one byte short", QString::fromLatin1(QByteArray::fromBase64(signature.toLatin1()).left(63).toBase64()), good},
        {"without padding", signature.left(signature.size() - 2), good},
        {"a line break in the version", signature, lineBreak},
        {"upper-case digest", signature, upperHex},
        {"negative seq", signature, negative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString why;
        EXPECT_EQ(Verify(c.manifest, c.signature, publicKey(PublicKey), why), Verdict::Malformed);
        EXPECT_FALSE(why.isEmpty());
    }
    // ManifestBytes refuses the line break itself, by throwing.
    EXPECT_THROW(ManifestBytes(lineBreak), Exception);
}

// Refused: empty text, "==" padding that leaves 31 bytes, 44 characters without padding (33
// bytes), 43 characters with the padding missing, and characters outside base64.
TEST(ReleaseManifest, PublicKeysAreExactly32BytesOfBase64)
{
    const char* bad[]
        = {"", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR==", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA",
            "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", "***"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        QString why;
        EXPECT_TRUE(DecodePublicKey(QLatin1String(text), why).isEmpty());
        EXPECT_FALSE(why.isEmpty());
    }
}

// Fresh key pairs sign and verify, and a different pair's key gives Mismatch.
TEST(ReleaseManifest, FreshKeyPairsSignAndVerify)
{
    const TKeyPair a = GenerateKeyPair();
    const TKeyPair b = GenerateKeyPair();
    EXPECT_NE(a.PublicKey, b.PublicKey);
    const QString signature = Sign(Vectors[1].manifest, a.SecretKey);
    QString why;
    EXPECT_EQ(Verify(Vectors[1].manifest, signature, a.PublicKey, why), Verdict::Valid);
    EXPECT_EQ(Verify(Vectors[1].manifest, signature, b.PublicKey, why), Verdict::Mismatch);
    // Rebuilding from the first 32 bytes of the secret key gives the same secret key, so those
    // bytes are the seed.
    EXPECT_EQ(KeyPairFromSeed(a.SecretKey.left(32)).SecretKey, a.SecretKey);
}
