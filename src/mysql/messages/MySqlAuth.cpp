/*
 * Computes the MySQL password proofs from SHA-1, through QCryptographicHash, and from the pre-4.1
 * 31-bit hash. The functions keep no state and only reshape bytes. The old hash feeds both
 * OldPasswordHash and OldScramble, and TwoStageAnswer picks the old or new scheme from the first
 * byte of the server's reply.
 */
#include "mysql/messages/MySqlAuth.h"

#include <QCryptographicHash>

#include <cmath>

namespace velkaro::mysqlauth {

namespace {

QByteArray sha1(QByteArrayView a, QByteArrayView b = {})
{
    QCryptographicHash h(QCryptographicHash::Sha1);
    h.addData(a);
    h.addData(b);
    return h.result();
}

QByteArray xorBytes(QByteArrayView a, QByteArrayView b)
{
    QByteArray out(a.size(), '\0');
    // B must hold at least as many bytes as A.
    for (qsizetype i = 0; i < a.size(); ++i)
        out[i] = char(a[i] ^ b[i]);
    return out;
}

struct OldHash {
    quint32 nr;
    quint32 nr2;
};

// Blanks and tabs do not count, as in the server's own hash.
OldHash oldHash(QByteArrayView bytes)
{
    quint32 nr = 1345345333u;
    quint32 add = 7;
    quint32 nr2 = 0x12345671u;
    for (char ch : bytes) {
        if (ch == ' ' || ch == '\t')
            continue;
        const quint32 c = quint8(ch);
        // All arithmetic wraps modulo 2^32 on quint32, and only the low 31 bits of each number are
        // returned.
        nr ^= (((nr & 63) + add) * c) + (nr << 8);
        nr2 += (nr2 << 8) ^ nr;
        add += c;
    }
    return {nr & 0x7FFFFFFFu, nr2 & 0x7FFFFFFFu};
}

} // namespace

QByteArray OldPasswordHash(QByteArrayView password)
{
    const OldHash h = oldHash(password);
    QByteArray out;
    for (quint32 v : {h.nr, h.nr2})
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(char((v >> shift) & 0xFF));
    return out;
}

QByteArray NativeProof(QByteArrayView password, QByteArrayView scramble)
{
    const QByteArray stage1 = sha1(password);
    const QByteArray stage2 = sha1(stage1);
    // Only the first 20 bytes of the scramble are hashed.
    return xorBytes(sha1(scramble.first(ScrambleLength), stage2), stage1);
}

QByteArray OldScramble(QByteArrayView password, QByteArrayView message)
{
    const QByteArrayView m = message.first(OldScrambleLength);
    const OldHash h = oldHash(password);
    const OldHash hm = oldHash(m);
    const quint32 max = 0x3FFFFFFFu;
    const double maxValue = double(max);
    // Both seeds stay below 0x3FFFFFFF, so each draw lies in [0, 1).
    quint64 seed1 = (h.nr ^ hm.nr) % max;
    quint64 seed2 = (h.nr2 ^ hm.nr2) % max;
    auto draw = [&] {
        seed1 = (seed1 * 3 + seed2) % max;
        seed2 = (seed1 + seed2 + 33) % max;
        return double(seed1) / maxValue;
    };
    QByteArray out;
    for (qsizetype i = 0; i < m.size(); ++i)
        out.append(char(std::floor(draw() * 31) + 64));
    const char extra = char(std::floor(draw() * 31));
    for (char& c : out)
        c = char(c ^ extra);
    out.append('\0');
    return out;
}

QByteArray TwoStageAnswer(QByteArrayView password, QByteArrayView reply, QByteArray& scramble)
{
    if (reply[0] == '*') {
        // Reply bytes 4 to 23 become the new scramble, though the old scheme uses only its first
        // 8.
        scramble = reply.sliced(4, ScrambleLength).toByteArray();
        return OldScramble(password, scramble);
    }
    QByteArray trimmed;
    for (char ch : password)
        if (ch != ' ' && ch != '\t')
            trimmed.append(ch);
    const QByteArray s1 = sha1(trimmed);
    const QByteArray h = sha1(reply.first(4), s1);
    // The 20 bytes after the 4-byte prefix, XORed with SHA-1(prefix + SHA-1(password without
    // blanks and tabs)), give the new scramble; the answer XORs that scramble with the same
    // password hash.
    scramble = xorBytes(reply.sliced(4, ScrambleLength), h);
    return xorBytes(scramble, s1);
}

} // namespace velkaro::mysqlauth
