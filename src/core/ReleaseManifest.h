#pragma once
// A signed release: the facts of one published client program (its name,
// the version text of tbVersionControl, the publication's sequence number,
// its size and SHA-256) put into one fixed text, the manifest, which is
// signed with Ed25519 (docs/release-signature.md). The release tool signs;
// the update client verifies with the deployment's public key before it
// downloads anything. Keys, signatures and digests travel as text: keys and
// signatures in standard base64 with padding, digests as 64 lower-case hex
// digits.
//
// Nothing here touches a file or the network; the caller brings the bytes.
// Raises Exception only where it says so; checks report by value.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "core/Sha256.h"

namespace velkaro {

struct TReleaseManifest {
    QString Program; // "Velkaro"
    QString Version; // the Version text exactly as the row holds it
    qint64 Seq = 0;
    qint64 Size = 0;
    QString Sha256; // 64 lower-case hex digits
};

namespace release {

inline constexpr qsizetype PublicKeySize = 32;
inline constexpr qsizetype SecretKeySize = 64; // libsodium's form: seed then public key
inline constexpr qsizetype SignatureSize = 64;

// The bytes the signature covers: UTF-8, lines joined by "\n", no newline
// after the last. Raises Exception when a text would break the line
// structure (a line break in Program or Version), when Seq or Size is
// negative, or when Sha256 is not 64 lower-case hex digits: such a release
// cannot be signed, and a row holding one never verifies.
QByteArray ManifestBytes(const TReleaseManifest& manifest);

// Why the manifest cannot be put into bytes, or an empty text.
QString ManifestProblem(const TReleaseManifest& manifest);

// SHA-256 of Bytes, as 64 lower-case hex digits.
QString Sha256Hex(QByteArrayView bytes);

struct TKeyPair {
    QByteArray PublicKey; // PublicKeySize bytes
    QByteArray SecretKey; // SecretKeySize bytes
};

// A fresh key pair from the system's random source.
TKeyPair GenerateKeyPair();
// The key pair that a 32-byte seed determines (RFC 8032's private key).
// Raises Exception for a seed of another size.
TKeyPair KeyPairFromSeed(QByteArrayView seed);

// The public key in a base64 text, or an empty array with the reason in Why
// (not base64, or not 32 bytes).
QByteArray DecodePublicKey(const QString& base64, QString& why);

// The signature of the manifest in base64. Raises Exception when the
// manifest cannot be put into bytes or the key is not a secret key.
QString Sign(const TReleaseManifest& manifest, const QByteArray& secretKey);

enum class Verdict { Valid, Malformed, Mismatch };
// Checks a base64 signature of the manifest against the public key.
// Malformed: the signature is not base64 of 64 bytes, or the manifest cannot
// be put into bytes (Why says which); Mismatch: it is well formed but was
// not made by this key over these bytes.
Verdict Verify(const TReleaseManifest& manifest, const QString& signature, const QByteArray& publicKey, QString& why);

} // namespace release
} // namespace velkaro
