#pragma once
// A full disk, for one scope: files of this process may not grow beyond the
// given size while the guard lives. A write past it is refused with EFBIG
// ("File too large") after the bytes that fit, instead of the SIGXFSZ that
// would end the process; unlike a real full disk it binds root too. The
// previous limit and signal handling come back when the guard goes, also when
// an assertion or an exception leaves the scope early.

#include <sys/resource.h>

namespace velkaro::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit is in force (a test failure is already recorded
    // when it is not).
    bool Active() const { return active_; }

private:
    rlimit saved_ {};
    void (*savedHandler_)(int) = nullptr;
    bool active_ = false;
};

} // namespace velkaro::testing
