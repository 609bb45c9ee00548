#pragma once
// Copies of a few dozen bytes, the size of a row's values, done inline.
// The C library's memcpy picks its widest vector variant at run time; on
// processors with 512-bit vectors that variant leaves the upper vector
// state dirty, and every scalar floating-point or SSE instruction after it
// pays for that until the state is cleared. A fetch that copies a few
// values per row and then decodes dates lost a third of its processor time
// so. Longer copies still go to memcpy, where its speed wins.

#include <QtGlobal>

#include <cstring>

namespace velkaro {

inline void CopyShort(char* to, const char* from, qsizetype n)
{
    if (n > 256) {
        std::memcpy(to, from, size_t(n));
        return;
    }
    // Sixteen bytes at a time in one SSE-sized move where the compiler has
    // one, which leaves no upper vector state behind.
    for (; n >= 16; n -= 16, to += 16, from += 16) {
        struct Block {
            char bytes[16];
        } w;
        std::memcpy(&w, from, 16);
        std::memcpy(to, &w, 16);
    }
    if (n >= 8) {
        quint64 w;
        std::memcpy(&w, from, 8);
        std::memcpy(to, &w, 8);
        n -= 8;
        to += 8;
        from += 8;
    }
    if (n & 4) {
        quint32 w;
        std::memcpy(&w, from, 4);
        std::memcpy(to, &w, 4);
        to += 4;
        from += 4;
    }
    if (n & 2) {
        quint16 w;
        std::memcpy(&w, from, 2);
        std::memcpy(to, &w, 2);
        to += 2;
        from += 2;
    }
    if (n & 1)
        *to = *from;
}

} // namespace velkaro
