/*
 * Asks the platform's own terminal check about standard output, descriptor 1.
 */
#include "lib/term/console.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace lib::term {

bool stdoutIsConsole() {
#ifdef _WIN32
    return _isatty(1) != 0;
#else
    return ::isatty(STDOUT_FILENO) == 1;
#endif
}

} // namespace lib::term
