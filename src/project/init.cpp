/*
 * A repeated or concurrent init() waits for the first, then skips these four registrations, which
 * run in the order listed.
 */
#include "project/init.h"

#include <mutex>

#include "project/context.h"
#include "project/forward.h"
#include "project/gitpush.h"
#include "project/quickstart.h"

namespace pelornctl::project {

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        initForward();
        initGitPush();
        initQuickstart();
        initContextCommands();
    });
}

} // namespace pelornctl::project
