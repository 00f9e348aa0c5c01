#include "lib/ssh/libssh.h"

#include <mutex>

namespace lib::ssh {

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

std::string lastError(ssh_session session) {
    const char* text = ssh_get_error(session);
    if (text == nullptr || *text == '\0') {
        return "unknown error";
    }
    return text;
}

} // namespace lib::ssh
