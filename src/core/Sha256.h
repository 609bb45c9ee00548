#pragma once
// SHA-256 (FIPS 180-4) over bytes that arrive in pieces: a program's file
// hashed as it is downloaded or read in blocks.
//
// The blocks are hashed with the processor's SHA instructions where it has
// them (x86-64 with the SHA extensions: several times the speed), else with
// portable code; both give the same digest.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

namespace velkaro::release {

class Sha256 {
public:
    enum class Engine { Portable, ShaInstructions };
    // The fastest engine this processor runs.
    static Engine BestEngine();
    static bool Runs(Engine engine);

    Sha256()
        : Sha256(BestEngine())
    {
    }
    // An engine the processor runs (Runs(Engine)); tests compare them.
    explicit Sha256(Engine engine);

    void Add(QByteArrayView bytes);
    // The 32-byte digest; ends the computation.
    QByteArray Digest();
    // The digest as 64 lower-case hex digits; ends the computation.
    QString HexDigest();

private:
    using Blocks = void (*)(std::uint32_t* state, const unsigned char* data, std::size_t count);

    Blocks blocks_;
    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> buffer_ {};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0; // bytes added
};

} // namespace velkaro::release
