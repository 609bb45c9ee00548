/*
 * Computes SHA-256 incrementally. Add gathers bytes into a 64-byte buffer and passes whole 64-byte
 * blocks to a block function, and Digest pads the message and reads out the state. Each object
 * picks its block function once, in the constructor: either the portable rounds or the x86
 * SHA-instruction rounds. Both update the same eight-word state array in place. Runs checks CPUID
 * for the instruction path, and BestEngine caches that answer for the default constructor. Digest
 * resets state, length and buffer, so one object can hash several messages one after another.
 */
#include "core/Sha256.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELKARO_SHA_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace velkaro::release {

namespace {

// Sixty-four round constants, one per round. The instruction path loads them four at a time, so
// the array must stay contiguous and in round order.
constexpr std::uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, //
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, //
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, //
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, //
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, //
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, //
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, //
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2, //
};

// Starting state, set by the constructor and restored by Digest after each message.
constexpr std::array<std::uint32_t, 8> InitialState
    = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Callers pass n from 2 to 25 only, so 32 - n never reaches 32 and both shifts stay defined.
constexpr std::uint32_t rotr(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

// Reads four bytes as one word with the first byte highest, whatever the host byte order: bytes 01
// 02 03 04 give 0x01020304.
std::uint32_t bigEndian32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Folds count consecutive 64-byte blocks into state, one after another; data must hold 64 * count
// bytes.
void portableBlocks(std::uint32_t* state, const unsigned char* data, std::size_t count)
{
    for (; count > 0; --count, data += 64) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t)
            w[t] = bigEndian32(data + 4 * t);
#pragma GCC unroll 48
        // Expands the 16 message words into the 64-word schedule, each new word built from the
        // words 2, 7, 15 and 16 places back.
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
        // Each round computes new values for a and e, while the other six working variables shift
        // down one place.
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t t1
                = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + RoundConstants[t] + w[t];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adds the block's result to the state it started from; without this feed-forward, blocks
        // would not chain.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef VELKARO_SHA_X86
// The SHA extensions keep the state as two vectors, ABEF and CDGH, and do
// two rounds per instruction; the message schedule takes four words at a
// time (msg1 and msg2). Sixteen groups of four rounds a block.
__attribute__((target("sha,sse4.1,ssse3"))) void shaInstructionBlocks(
    std::uint32_t* state, const unsigned char* data, std::size_t count)
{
    // Shuffle mask that reverses the bytes inside each 32-bit lane, turning the message's
    // big-endian words into native ones.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // This shuffle and the three lines after it reorder state words a..h, which sit in lanes in
    // array order, into the ABEF and CDGH pairs the round instruction takes. The end of the
    // function undoes the reordering.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, data += 64) {
        // Kept for the addition after the 64 rounds, as in the portable path.
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i words[4];
        for (int i = 0; i < 4; ++i)
            words[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        // Each group adds four round constants to four schedule words and runs four rounds. Only
        // four groups' words are live at once, so words[group % 4] is the current group's.
        for (int group = 0; group < 16; ++group) {
            const __m128i current = words[group % 4];
            __m128i message
                = _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(RoundConstants + 4 * group)));
            // The first two rounds use the low two words of message and update the CDGH half from
            // ABEF.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            if (group >= 3 && group < 15) {
                // The words of group + 1 (which holds group - 3's, with
                // msg1 applied): plus words 7 back, then msg2.
                __m128i& next = words[(group + 1) % 4];
                next = _mm_add_epi32(next, _mm_alignr_epi8(current, words[(group + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, current);
            }
            // Moves the upper two words of message into the low half for the second pair of
            // rounds.
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
            // msg1 starts the schedule words of group + 3 from the words of group - 1 and the
            // current group; groups 1 to 12 thus prepare groups 4 to 15.
            if (group >= 1 && group <= 12) {
                __m128i& previous = words[(group + 3) % 4];
                previous = _mm_sha256msg1_epu32(previous, current);
            }
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    // Undoes the opening reorder, so the state is written back as a..h in array order.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}
#endif

} // namespace

// Tells whether this build and processor can run the engine; the portable engine runs everywhere.
bool Sha256::Runs(Engine engine)
{
    switch (engine) {
    case Engine::Portable:
        return true;
    case Engine::ShaInstructions:
#ifdef VELKARO_SHA_X86
    {
        // CPUID: leaf 7 EBX bit 29 is SHA; leaf 1 ECX bits 19 and 9 are
        // SSE4.1 and SSSE3, which the code uses beside it.
        unsigned int a = 0, b = 0, c = 0, d = 0;
        // A failed CPUID call counts as no support, the same as a clear feature bit.
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 19)) || !(c & (1u << 9)))
            return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
    }
#else
        return false;
#endif
    }
    return false;
}

Sha256::Engine Sha256::BestEngine()
{
    // A function-local static, so CPUID runs once and later calls reuse the answer.
    static const Engine best = Runs(Engine::ShaInstructions) ? Engine::ShaInstructions : Engine::Portable;
    return best;
}

Sha256::Sha256(Engine engine)
    : blocks_(&portableBlocks)
    , state_(InitialState)
{
#ifdef VELKARO_SHA_X86
    // A requested engine the processor cannot run falls back to the portable code instead of
    // failing; the digest is the same either way.
    if (engine == Engine::ShaInstructions && Runs(engine))
        blocks_ = &shaInstructionBlocks;
#else
    Q_UNUSED(engine);
#endif
}

// Tops up a partly filled buffer first, then hashes whole blocks straight from the input, then
// buffers the rest, so buffered_ stays below 64 between calls. With 10 bytes buffered and 130
// added, 54 complete the buffer, 64 go straight through and 12 are buffered.
void Sha256::Add(QByteArrayView bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = std::size_t(bytes.size());
    length_ += size;
    if (buffered_ > 0) {
        const std::size_t taken = std::min(size, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, data, taken);
        buffered_ += taken;
        data += taken;
        size -= taken;
        // The input ran out before the buffer filled, so there is no block to hash yet.
        if (buffered_ < buffer_.size())
            return;
        blocks_(state_.data(), buffer_.data(), 1);
        buffered_ = 0;
    }
    // Whole blocks are hashed from the caller's bytes without copying.
    if (size >= 64) {
        blocks_(state_.data(), data, size / 64);
        data += size / 64 * 64;
        size %= 64;
    }
    if (size > 0) {
        std::memcpy(buffer_.data(), data, size);
        buffered_ = size;
    }
}

QByteArray Sha256::Digest()
{
    // The padding: 0x80, zeros up to 8 bytes before a block's end, then the
    // length in bits, big-endian.
    const std::uint64_t bits = length_ * 8;
    // bits is read before the Add below, because Add also counts the tail bytes into length_.
    unsigned char tail[72] = {0x80};
    // With 3 bytes buffered the padding is 53 and the tail is 61 bytes, which completes one block.
    // With 60 buffered the padding is 60 and the 68-byte tail spills into a second block. The
    // largest tail, at 56 buffered, is 72 bytes: the size of the array.
    const std::size_t padding = (buffered_ < 56 ? 56 : 120) - buffered_;
    for (int i = 0; i < 8; ++i)
        tail[padding + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Add(QByteArrayView(reinterpret_cast<const char*>(tail), qsizetype(padding + 8)));

    QByteArray digest(32, Qt::Uninitialized);
    // Writes each state word most significant byte first.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = char(state_[i] >> (24 - 8 * j));
    // Resets the object so it can hash a new message.
    state_ = InitialState;
    length_ = 0;
    buffered_ = 0;
    return digest;
}

QString Sha256::HexDigest()
{
    // toHex gives lower-case digits, two for each of the 32 bytes.
    return QString::fromLatin1(Digest().toHex());
}

} // namespace velkaro::release
