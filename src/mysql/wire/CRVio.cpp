/*
 * Implements the base endpoint's buffered Read and retrying Write on top of a subclass's single
 * receive and send calls; the read-ahead buffer is allocated once and reused across reads.
 */
#include "mysql/wire/CRVio.h"

#include "data/ShortCopy.h"

#include <QThread>

#include <algorithm>
#include <cstring>

namespace velkaro {

TCRVio::TCRVio()
    : readAhead_(new char[ReadAheadSize])
{
}

TCRVio::~TCRVio()
{
    delete[] readAhead_;
}

void TCRVio::ResetReadAhead()
{
    aheadLength_ = 0;
    aheadPosition_ = 0;
}

void TCRVio::Pause(int milliseconds)
{
    QThread::msleep(milliseconds);
}

qsizetype TCRVio::Read(char* buffer, qsizetype count)
{
    lastError_.clear();
    // Most reads of a large result (a row's header, then the row) are served
    // from what the read-ahead already holds, and leave some of it.
    if (count < aheadLength_ - aheadPosition_) {
        // Served only when strictly fewer bytes are asked for than are buffered; a request for
        // exactly what is left goes through the loop, so the emptied buffer is also reset.
        CopyShort(buffer, readAhead_ + aheadPosition_, count);
        aheadPosition_ += count;
        return count;
    }
    qsizetype done = 0;
    for (;;) {
        const qsizetype waiting = std::min(aheadLength_ - aheadPosition_, count - done);
        if (waiting > 0) {
            CopyShort(buffer + done, readAhead_ + aheadPosition_, waiting);
            aheadPosition_ += waiting;
            done += waiting;
        }
        // Once the buffer is drained, both marks return to 0 so the next refill starts at the
        // front of the buffer.
        if (aheadPosition_ == aheadLength_)
            ResetReadAhead();
        if (done == count)
            return done;
        // A rest of 2048 bytes or more is received straight into the caller's buffer, which avoids
        // copying it through the read-ahead.
        if (count - done >= SmallReadLimit)
            break;
        const qsizetype got = ReadNoWait(readAhead_, ReadAheadSize);
        if (got <= 0) {
            Pause(RetryPauseMs);
            return done;
        }
        aheadLength_ = got;
    }
    while (done < count) {
        const qsizetype got = ReadNoWait(buffer + done, count - done);
        if (got <= 0) {
            Pause(RetryPauseMs);
            break;
        }
        done += got;
    }
    return done;
}

qsizetype TCRVio::Write(const char* buffer, qsizetype count)
{
    lastError_.clear();
    qsizetype done = 0;
    int failures = 0;
    while (done < count) {
        const qsizetype sent = WriteNoWait(buffer + done, count - done);
        if (sent > 0) {
            done += sent;
            continue;
        }
        // Only sends that move nothing count as failures: with 3 attempts, the third zero-byte
        // send in one call ends it, after two pauses.
        if (++failures >= WriteAttempts || GivenUp())
            break;
        Pause(RetryPauseMs);
    }
    return done;
}

} // namespace velkaro
