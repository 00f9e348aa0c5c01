/*
 * Gives libssh's last error as text that is not empty, and one way to wait on descriptors under
 * Windows and POSIX systems.
 */
#include "lib/ssh/libssh.h"

#include <cerrno>

namespace lib::ssh {

std::string lastError(ssh_session session) {
    const char* text = ssh_get_error(session);
    if (text == nullptr || *text == '\0') {
        return "unknown error";
    }
    return text;
}

int pollAll(PollFd* fds, std::size_t n, int timeoutMs) {
#ifdef _WIN32
    return WSAPoll(fds, static_cast<ULONG>(n), timeoutMs);
#else
    int rc = ::poll(fds, n, timeoutMs);
    return rc < 0 && errno == EINTR ? 0 : rc;
#endif
}

} // namespace lib::ssh
