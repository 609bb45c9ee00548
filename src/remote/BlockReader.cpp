/*
 * Reads a byte stream in two phases. Header bytes collect in header_ until all HeaderSize of them
 * are in; payload bytes then go straight into a TDataBlock through ReserveTail and CommitTail, or
 * into the divert buffer. Room and Commit work as a pair: Room records in roomGiven_ how much it
 * handed out, and Commit clamps to that amount. The kind is checked once four header bytes are in
 * and the size once the header is whole, and after a failure Room stays empty.
 */
#include "remote/BlockReader.h"

#include "core/Bytes.h"

#include <QString>

#include <algorithm>
#include <cstring>

namespace velkaro {

TBlockReader::TBlockReader(qint64 maxPayload)
    : maxPayload_(maxPayload)
{
}

std::span<char> TBlockReader::Room()
{
    // Clearing this first means a Commit after an empty Room counts nothing.
    roomGiven_ = 0;
    if (Failed() || finished())
        return {};
    if (block_ == nullptr) {
        // Only the missing header bytes are offered; for example, with 3 in, the room is 5, so the
        // payload never lands in header_.
        roomGiven_ = TDataBlock::HeaderSize - headerFill_;
        return std::span<char>(header_ + headerFill_, size_t(roomGiven_));
    }
    if (Diverted()) {
        // This is bounded by what the payload still lacks: a 4096-byte buffer with 100 bytes left
        // gives 100.
        roomGiven_ = std::min(qint64(divert_.size()), size_ - arrived_);
        return divert_.first(size_t(roomGiven_));
    }
    // A zero-size payload is finished as soon as the header is, so Room is already empty and the
    // block waits for TakeBlock.
    const std::span<char> room = block_->ReserveTail(size_ - arrived_);
    roomGiven_ = qint64(room.size());
    return room;
}

void TBlockReader::Commit(qint64 count)
{
    count = std::clamp(count, qint64(0), roomGiven_);
    roomGiven_ = 0;
    if (block_ == nullptr) {
        const bool hadSignature = headerFill_ >= SignatureSize;
        headerFill_ += int(count);
        // The signature check runs once, on the Commit that crosses four bytes, even when that
        // same Commit completes the header. A failed check then skips headerDone, so no block is
        // created.
        if (!hadSignature && headerFill_ >= SignatureSize)
            signatureDone();
        if (!Failed() && headerFill_ == TDataBlock::HeaderSize)
            headerDone();
        return;
    }
    if (!Diverted()) {
        // Diverted bytes count as arrived but not as kept, because the owner has already moved
        // them out of the buffer.
        block_->CommitTail(count);
        kept_ += count;
    }
    arrived_ += count;
}

void TBlockReader::CommitDiverted(qint64 count)
{
    roomGiven_ = 0;
    if (Diverted())
        arrived_ += std::clamp(count, qint64(0), size_ - arrived_);
}

void TBlockReader::DivertRest(std::span<char> buffer)
{
    if (HeaderRead() && !buffer.empty())
        divert_ = buffer;
}

// A stream whose next block is of no kind is out of step at once; waiting
// for the size field first would only wait on a peer that talks nonsense.
void TBlockReader::signatureDone()
{
    signature_ = ByteReader(QByteArrayView(header_, SignatureSize)).I32();
    const qint32 kind = signature_ & KindMask;
    if (kind != CallSig && kind != ResultSig)
        error_ = TBlockReadError::BadKind;
}

void TBlockReader::headerDone()
{
    size_ = ByteReader(QByteArrayView(header_ + SignatureSize, TDataBlock::HeaderSize - SignatureSize)).I32();
    // With the default limit, which equals the largest signed 32-bit value, only the negative
    // check can fail.
    if (size_ < 0)
        error_ = TBlockReadError::NegativeSize;
    else if (size_ > maxPayload_)
        error_ = TBlockReadError::TooLarge;
    if (Failed())
        return;
    block_ = TDataBlock::Create(signature_);
    arrived_ = 0;
    kept_ = 0;
}

DataBlockRef TBlockReader::TakeBlock()
{
    if (!finished())
        return nullptr;
    DataBlockRef block = std::move(block_);
    block_ = nullptr;
    headerFill_ = 0;
    size_ = -1;
    arrived_ = 0;
    kept_ = 0;
    divert_ = {};
    return block;
}

qsizetype TBlockReader::Feed(QByteArrayView bytes)
{
    qsizetype taken = 0;
    // The loop stops once the block is finished or the reader fails. The returned count tells the
    // caller where the next block's bytes begin.
    while (taken < bytes.size()) {
        const std::span<char> room = Room();
        if (room.empty())
            break;
        const qsizetype count = std::min<qsizetype>(qsizetype(room.size()), bytes.size() - taken);
        std::memcpy(room.data(), bytes.data() + taken, size_t(count));
        Commit(count);
        taken += count;
    }
    return taken;
}

QString TBlockReader::ErrorDetail() const
{
    switch (error_) {
    case TBlockReadError::None:
        return {};
    case TBlockReadError::BadKind:
        return QStringLiteral("a block of kind 0x%1")
            .arg(QString::number(quint32(signature_ & KindMask), 16).toUpper().rightJustified(4, u'0'));
    case TBlockReadError::NegativeSize:
        return QStringLiteral("a size of %1").arg(size_);
    case TBlockReadError::TooLarge:
        return QStringLiteral("a size of %1 (at most %2)").arg(QString::number(size_), QString::number(maxPayload_));
    }
    return {};
}

} // namespace velkaro
