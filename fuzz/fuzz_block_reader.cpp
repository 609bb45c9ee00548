// The block reader both ends of the link use: any byte stream, cut into any
// pieces, gives the same blocks and the same verdict as when it arrives
// whole, every block it hands out is one the checks allow, and it never
// takes a byte beyond the block it reads.
//
// Input: byte 0 picks the payload limit, bytes 1 to 8 the sizes of the
// pieces (cycled), the rest is the stream.
#include "remote/BlockReader.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstring>

namespace {

using namespace velkaro;

struct Outcome {
    QList<QByteArray> blocks;
    TBlockReadError error = TBlockReadError::None;
    qsizetype taken = 0;
};

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

Outcome read(QByteArrayView stream, qint64 maxPayload, const unsigned char* pieces, size_t pieceCount, bool direct)
{
    Outcome out;
    TBlockReader reader(maxPayload);
    size_t turn = 0;
    while (out.taken < stream.size()) {
        const qsizetype want = pieceCount == 0 ? stream.size() : qsizetype(pieces[turn++ % pieceCount]) + 1;
        const QByteArrayView piece = stream.sliced(out.taken, std::min(want, stream.size() - out.taken));
        qsizetype took = 0;
        if (direct) {
            // As a socket owner does: straight into the reader's room.
            const std::span<char> room = reader.Room();
            took = std::min<qsizetype>(qsizetype(room.size()), piece.size());
            std::memcpy(room.data(), piece.data(), size_t(took));
            reader.Commit(took);
        } else {
            took = reader.Feed(piece);
        }
        out.taken += took;
        while (const DataBlockRef block = reader.TakeBlock()) {
            const QByteArray bytes = block->GetStream();
            const qint32 kind = block->GetSignature() & KindMask;
            check(kind == CallSig || kind == ResultSig);
            check(block->GetSize() <= maxPayload);
            check(block->Unread().size() == block->GetSize());
            out.blocks.append(bytes);
        }
        if (reader.Failed()) {
            check(reader.Room().empty());
            check(!reader.ErrorDetail().isEmpty());
            out.error = reader.Error();
            break;
        }
        if (took == 0)
            check(piece.isEmpty());
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size < 9)
        return 0;
    const qint64 limits[] = {MaxPayloadSize, 0, 1, 16, 1000, 70000};
    const qint64 maxPayload = limits[data[0] % std::size(limits)];
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 9), qsizetype(size - 9));

    const Outcome whole = read(stream, maxPayload, nullptr, 0, false);
    const Outcome pieces = read(stream, maxPayload, data + 1, 8, false);
    const Outcome direct = read(stream, maxPayload, data + 1, 8, true);
    for (const Outcome* other : {&pieces, &direct}) {
        check(other->blocks == whole.blocks);
        check(other->error == whole.error);
    }
    // The blocks are the stream's bytes in order, nothing skipped or added.
    qsizetype at = 0;
    for (const QByteArray& block : whole.blocks) {
        check(stream.sliced(at).startsWith(block));
        at += block.size();
    }
    // All of the stream is taken unless a header failed its checks; then
    // nothing beyond that header is.
    if (whole.error == TBlockReadError::None)
        check(whole.taken == stream.size());
    else
        check(whole.taken - at <= TDataBlock::HeaderSize);
    return 0;
}
