#include "project/init.h"

#include <mutex>

#include "project/gitpush.h"

namespace pelornctl::project {

void init() {
    static std::once_flag once;
    std::call_once(once, [] { initGitPush(); });
}

} // namespace pelornctl::project
