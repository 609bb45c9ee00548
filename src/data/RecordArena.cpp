/*
 * Store copies a finished record to the end of the current chunk, while Open and Finish build one
 * in place there. used_ counts every finished or adopted byte and live_ the ones not yet released,
 * so WorthCompacting can weigh the dead bytes and Compact can copy the live records into fresh
 * chunks.
 */
#include "data/RecordArena_p.h"

#include "data/ShortCopy.h"

#include <algorithm>
#include <cstring>

namespace velkaro {

void RecordArena::Clear()
{
    chunks_.clear();
    adopted_.clear();
    free_ = end_ = nullptr;
    used_ = live_ = 0;
}

void RecordArena::Adopt(QByteArray bytes, qsizetype liveBytes)
{
    used_ += bytes.size();
    live_ += liveBytes;
    adopted_.push_back(std::move(bytes));
}

QByteArrayView RecordArena::Store(QByteArrayView record)
{
    const qsizetype n = record.size();
    if (n == 0)
        return {};
    // A record that does not fit starts a new chunk, and the bytes left at the end of the old one
    // count as neither used nor live.
    if (end_ - free_ < n) {
        // A record larger than a chunk gets one of its own.
        const qsizetype size = std::max(ChunkSize, n);
        // Not value-initialised: pages are touched only as records fill them.
        chunks_.push_back({std::unique_ptr<char[]>(new char[size_t(size)]), 0});
        free_ = chunks_.back().bytes.get();
        end_ = free_ + size;
    }
    char* at = free_;
    CopyShort(at, record.data(), n);
    free_ += n;
    chunks_.back().used += n;
    used_ += n;
    live_ += n;
    return QByteArrayView(at, n);
}

char* RecordArena::Open(qsizetype kept, qsizetype needed)
{
    // The open record already starts at free_, so when there is room it stays where it is and Kept
    // is not copied.
    if (end_ - free_ >= needed)
        return free_;
    const qsizetype size = std::max(ChunkSize, needed);
    std::unique_ptr<char[]> bytes(new char[size_t(size)]);
    if (kept > 0)
        std::memcpy(bytes.get(), free_, size_t(kept));
    // A chunk that holds nothing but the open record is replaced, not left
    // behind empty.
    if (!chunks_.empty() && chunks_.back().used == 0)
        chunks_.back().bytes = std::move(bytes);
    else
        chunks_.push_back({std::move(bytes), 0});
    free_ = chunks_.back().bytes.get();
    end_ = free_ + size;
    return free_;
}

QByteArrayView RecordArena::Finish(qsizetype n)
{
    char* at = free_;
    free_ += n;
    chunks_.back().used += n;
    used_ += n;
    live_ += n;
    return QByteArrayView(at, n);
}

bool RecordArena::WorthCompacting() const
{
    // Example: with 1000 KiB used and 300 KiB live, the 700 KiB that are dead outweigh both the
    // live bytes and one chunk, so compaction is worth doing.
    const qsizetype dead = used_ - live_;
    return dead > live_ && dead > ChunkSize;
}

void RecordArena::Compact(std::vector<QByteArrayView>& records)
{
    // Storing into a separate arena keeps the old chunks readable while the views move; the swap
    // hands those chunks to fresh, which frees them on return, and the adopted buffers go because
    // no record points into them any more.
    RecordArena fresh;
    for (QByteArrayView& r : records)
        r = fresh.Store(r);
    std::swap(chunks_, fresh.chunks_);
    adopted_.clear();
    free_ = fresh.free_;
    end_ = fresh.end_;
    used_ = fresh.used_;
    live_ = fresh.live_;
}

} // namespace velkaro
