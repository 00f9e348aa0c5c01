/*
 * Flushes the C++ streams first, since they may write into the C buffers that fflush then empties.
 */
#include "lib/process/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace lib::process {

void exitProcess(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace lib::process
