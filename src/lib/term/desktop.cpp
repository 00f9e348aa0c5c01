#include "lib/term/desktop.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lib::term {

bool startedFromDesktopShell() {
#ifdef _WIN32
    // A console opened for a double-clicked program holds that one process only; one started from
    // cmd.exe shares the console with the shell.
    DWORD ids[2];
    return GetConsoleProcessList(ids, 2) == 1;
#else
    return false;
#endif
}

} // namespace lib::term
