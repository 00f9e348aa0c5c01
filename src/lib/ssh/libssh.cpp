#include "lib/ssh/libssh.h"

namespace lib::ssh {

std::string lastError(ssh_session session) {
    const char* text = ssh_get_error(session);
    if (text == nullptr || *text == '\0') {
        return "unknown error";
    }
    return text;
}

} // namespace lib::ssh
