/*
 * Lowers the soft RLIMIT_FSIZE of the process to the given size and ignores SIGXFSZ for the
 * guard's life. The destructor restores both, but only when the constructor got all the way
 * through.
 */
#include "support/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace velkaro::testing {

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
        ADD_FAILURE() << "getrlimit: " << std::strerror(errno);
        return;
    }
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes and the hard limit stays, so the saved soft limit can be put
    // back.
    rlimit small = saved_;
    small.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
        std::signal(SIGXFSZ, savedHandler_);
        return;
    }
    active_ = true;
}

FileSizeLimit::~FileSizeLimit()
{
    if (!active_)
        return;
    if (::setrlimit(RLIMIT_FSIZE, &saved_) != 0)
        ADD_FAILURE() << "setrlimit (restoring the limit): " << std::strerror(errno);
    std::signal(SIGXFSZ, savedHandler_);
}

} // namespace velkaro::testing
