/*
 * Closes owned descriptors; close releases first, so a failed close is not repeated by the
 * destructor.
 */
#include "lib/files/fd.h"

#include <unistd.h>

namespace lib::files {

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

bool Fd::close() noexcept {
    return ::close(release()) == 0;
}

} // namespace lib::files
