/*
 * Builds the fixed byte text of a release manifest and signs or verifies it with libsodium's
 * detached Ed25519 signatures. ManifestProblem guards ManifestBytes, so Sign and Verify both
 * refuse a manifest that would not have one unambiguous text; Sign raises an Exception for it,
 * while Verify returns Malformed. Keys and signatures are decoded by fromBase64, which accepts
 * only the canonical spelling of the bytes. Every function here that calls libsodium first passes
 * through ready, which starts the library once per process.
 */
#include "core/ReleaseManifest.h"

#include "platform/Errors.h"

#include <sodium.h>

#include <cstring>

namespace velkaro::release {

namespace {

// Ties the header's sizes to libsodium's, so a mismatch stops the build instead of overrunning a
// buffer.
static_assert(crypto_sign_PUBLICKEYBYTES == PublicKeySize && crypto_sign_SECRETKEYBYTES == SecretKeySize
    && crypto_sign_BYTES == SignatureSize && crypto_sign_SEEDBYTES == 32);

// libsodium picks its implementations once; every entry point goes through here.
void ready()
{
    // The static is set on the first call only; sodium_init returns 0, or 1 if already started,
    // both counted as success. A failure is kept, so every later call throws as well.
    static const bool initialised = sodium_init() >= 0;
    if (!initialised)
        throw Exception(QStringLiteral("The cryptography library could not start"));
}

const unsigned char* bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

bool isLowerHex(const QString& text, qsizetype length)
{
    // The exact length comes first, so an empty text or one of 63 digits fails; upper-case digits
    // fail too, so each digest has one spelling.
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

bool hasLineBreak(const QString& text)
{
    // Either character could start a new line in the manifest text, so both are refused.
    return text.contains(u'\n') || text.contains(u'\r');
}

// Strict standard base64 with padding: the decoded bytes, or an empty array.
QByteArray fromBase64(const QString& text)
{
    // toLatin1 turns characters outside Latin-1 into '?', which is not base64, so such text is
    // rejected as a decoding error.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The length must be a multiple of four, so text without padding is refused even when it
    // decodes.
    if (!decoded || text.size() % 4 != 0)
        return {};
    // Only the canonical text of the bytes counts, so one signature has one spelling.
    if (decoded.decoded.toBase64() != text.toLatin1())
        return {};
    // An empty text decodes to an empty array, which looks like a failure; callers tell the two
    // apart by the input.
    return decoded.decoded;
}

} // namespace

QString ManifestProblem(const TReleaseManifest& manifest)
{
    if (manifest.Program.isEmpty() || hasLineBreak(manifest.Program))
        return QStringLiteral("the program name is empty or holds a line break");
    if (hasLineBreak(manifest.Version))
        return QStringLiteral("the version text holds a line break");
    if (manifest.Seq < 0)
        return QStringLiteral("the sequence number is negative");
    if (manifest.Size < 0)
        return QStringLiteral("the size is negative");
    if (!isLowerHex(manifest.Sha256, 64))
        return QStringLiteral("the SHA-256 is not 64 lower-case hex digits");
    return {};
}

QByteArray ManifestBytes(const TReleaseManifest& manifest)
{
    if (const QString problem = ManifestProblem(manifest); !problem.isEmpty())
        throw Exception(QStringLiteral("The release cannot be signed: %1").arg(problem));
    // Example: Program "Velkaro", Version "1.2", Seq 7, Size 100 give
    // "velkaro-release-v1\nprogram=Velkaro\nversion=1.2\nseq=7\nsize=100\nsha256=" followed by the
    // 64 digits, with no final newline.
    QByteArray out = "velkaro-release-v1\nprogram=";
    out += manifest.Program.toUtf8();
    out += "\nversion=";
    out += manifest.Version.toUtf8();
    out += "\nseq=";
    out += QByteArray::number(manifest.Seq);
    out += "\nsize=";
    out += QByteArray::number(manifest.Size);
    out += "\nsha256=";
    // toLatin1 is exact here, since ManifestProblem has let only hex digits through.
    out += manifest.Sha256.toLatin1();
    return out;
}

QString Sha256Hex(QByteArrayView data)
{
    Sha256 hash;
    hash.Add(data);
    return hash.HexDigest();
}

TKeyPair GenerateKeyPair()
{
    ready();
    TKeyPair pair;
    pair.PublicKey.resize(PublicKeySize);
    pair.SecretKey.resize(SecretKeySize);
    // The buffers were sized to the lengths the static_assert ties to libsodium's, so the library
    // writes within them.
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pair.PublicKey.data()),
        reinterpret_cast<unsigned char*>(pair.SecretKey.data()));
    return pair;
}

TKeyPair KeyPairFromSeed(QByteArrayView seed)
{
    ready();
    if (seed.size() != crypto_sign_SEEDBYTES)
        throw Exception(QStringLiteral("A private key is %1 bytes; this one has %2")
                            .arg(QString::number(crypto_sign_SEEDBYTES), QString::number(seed.size())));
    TKeyPair pair;
    pair.PublicKey.resize(PublicKeySize);
    pair.SecretKey.resize(SecretKeySize);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pair.PublicKey.data()),
        reinterpret_cast<unsigned char*>(pair.SecretKey.data()), bytes(seed));
    return pair;
}

QByteArray DecodePublicKey(const QString& base64, QString& why)
{
    const QByteArray key = fromBase64(base64);
    // An empty text passes this test and fails the size test below as "0 bytes".
    if (key.isEmpty() && !base64.isEmpty()) {
        why = QStringLiteral("the public key is not standard base64 text");
        return {};
    }
    if (key.size() != PublicKeySize) {
        why = QStringLiteral("a public key is %1 bytes (44 base64 characters); this one has %2 bytes")
                  .arg(QString::number(PublicKeySize), QString::number(key.size()));
        return {};
    }
    return key;
}

QString Sign(const TReleaseManifest& manifest, const QByteArray& secretKey)
{
    ready();
    const QByteArray message = ManifestBytes(manifest);
    // The manifest is checked before the key, so a faulty manifest is reported first.
    if (secretKey.size() != SecretKeySize)
        throw Exception(QStringLiteral("The signing key is not an Ed25519 secret key"));
    QByteArray signature(SignatureSize, '\0');
    // A detached signature is always SignatureSize bytes, so its length output is not needed.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, bytes(message),
        std::size_t(message.size()), bytes(secretKey));
    // 64 bytes give 88 base64 characters ending in two '=', the canonical form that fromBase64
    // accepts back.
    return QString::fromLatin1(signature.toBase64());
}

Verdict Verify(const TReleaseManifest& manifest, const QString& signature, const QByteArray& publicKey, QString& why)
{
    ready();
    // Checking first turns a faulty manifest into Malformed rather than letting ManifestBytes
    // below throw.
    if (const QString problem = ManifestProblem(manifest); !problem.isEmpty()) {
        why = problem;
        return Verdict::Malformed;
    }
    const QByteArray raw = fromBase64(signature);
    if (raw.size() != SignatureSize) {
        why = QStringLiteral("the signature is not base64 of %1 bytes").arg(SignatureSize);
        return Verdict::Malformed;
    }
    if (publicKey.size() != PublicKeySize) {
        why = QStringLiteral("the public key is not %1 bytes").arg(PublicKeySize);
        return Verdict::Malformed;
    }
    const QByteArray message = ManifestBytes(manifest);
    // Any non-zero result counts as Mismatch; the reason given names no further detail.
    if (crypto_sign_verify_detached(bytes(raw), bytes(message), std::size_t(message.size()), bytes(publicKey)) != 0) {
        why = QStringLiteral("the signature was not made by the trusted key over this release");
        return Verdict::Mismatch;
    }
    return Verdict::Valid;
}

} // namespace velkaro::release
