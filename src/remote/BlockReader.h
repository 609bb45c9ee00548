#pragma once
// Cuts the bytes of a link into whole data blocks; the one reader of blocks
// for both ends of the link (the client's transport and the server).
//
// The reader owns no socket and never waits: its owner reads what the
// socket has into Room(), reports how much arrived with Commit(), and takes
// the finished block with TakeBlock(). Room() never reaches past the end of
// the block being read, so the bytes of the next block stay on the socket
// (or in the caller's hands) and the reader holds at most one block.
//
// Checks, made before any room for the payload is given:
//   the kind (signature AND KindMask) is CallSig or ResultSig, as soon as
//   the signature's 4 bytes are in
//   the size is not negative, as soon as the header is whole
//   the size is at most MaxPayload (the whole range of the size field by
//   default; a server sets its own request limit)
// A failed check puts the reader in the Failed state for good: the rest of
// that block is still on the wire, so the stream is out of step and the
// link must end. Room for the payload grows with what has arrived, never
// with what the header merely announces (IDataBlock::ReserveTail).

#include "remote/DataBlock.h"

#include <QByteArrayView>

#include <span>

namespace velkaro {

enum class TBlockReadError {
    None,
    BadKind, // the signature's kind is neither a request nor a reply
    NegativeSize, // the size field is below zero
    TooLarge, // the size field is above the reader's MaxPayload
};

class TBlockReader {
public:
    explicit TBlockReader(qint64 maxPayload = MaxPayloadSize);

    // Where the next bytes of the stream go; empty while a finished block
    // waits to be taken or after a failed check. Valid until the next call.
    std::span<char> Room();
    // Count bytes of Room() arrived (0 to Room().size()).
    void Commit(qint64 count);

    // The finished block, its read position at the payload's start, or null
    // when none is finished. The reader then starts on the next header.
    DataBlockRef TakeBlock();

    // Keeps the rest of the current block's payload out of the block (a
    // large reply kept in a file, say): from now on Room() hands out
    // Buffer, at most as much of it as the payload still has, and the owner
    // takes each run of bytes out of Buffer after its Commit, before asking
    // for Room() again. PayloadArrived() counts those bytes too; the
    // finished block holds only the payload that came before. Only once the
    // header is read; the next block is read into its block again.
    void DivertRest(std::span<char> buffer);
    bool Diverted() const { return !divert_.empty(); }
    // While diverted: Count bytes of the payload that the owner moved from
    // the socket itself (straight into a file) instead of through Room();
    // at most what the payload still has (PayloadSize() - PayloadArrived()).
    void CommitDiverted(qint64 count);
    // The bytes kept in the block (those that arrived before DivertRest),
    // and the bytes themselves while the block is read.
    qint64 PayloadKept() const { return kept_; }
    QByteArrayView PayloadSoFar() const { return block_ ? block_->Unread() : QByteArrayView(); }

    // Copies bytes from a buffer into the reader, as many as fit before the
    // current block is finished (or the reader fails); returns how many it
    // took. For tests and for owners that read in larger pieces.
    qsizetype Feed(QByteArrayView bytes);

    // A block has begun: at least one of its header bytes has arrived and it
    // is not yet taken. A request's deadline runs from here.
    bool InBlock() const { return headerFill_ > 0 || block_ != nullptr; }
    // The header is whole and checked: the block's signature and announced
    // payload size. The signature is known (and its kind checked) as soon
    // as its own 4 bytes are in.
    bool HeaderRead() const { return block_ != nullptr; }
    qint32 Signature() const { return signature_; }
    qint64 PayloadSize() const { return size_; }
    // Payload bytes of the current block that have arrived.
    qint64 PayloadArrived() const { return arrived_; }

    TBlockReadError Error() const { return error_; }
    bool Failed() const { return error_ != TBlockReadError::None; }
    // The failed check in words, for a log or an error text: "a block of
    // kind 0x1200", "a size of -4", "a size of 5000000 (at most 1048576)".
    QString ErrorDetail() const;

    qint64 MaxPayload() const { return maxPayload_; }
    void SetMaxPayload(qint64 maxPayload) { maxPayload_ = maxPayload; }

private:
    void signatureDone();
    void headerDone();

    static constexpr int SignatureSize = 4;
    bool finished() const { return block_ != nullptr && arrived_ == size_; }

    qint64 maxPayload_;
    char header_[TDataBlock::HeaderSize] = {};
    int headerFill_ = 0;
    qint32 signature_ = 0;
    qint64 size_ = -1;
    qint64 arrived_ = 0;
    qint64 roomGiven_ = 0;
    DataBlockRef block_;
    std::span<char> divert_;
    qint64 kept_ = 0;
    TBlockReadError error_ = TBlockReadError::None;
};

} // namespace velkaro
