// The library's start-up, called once from the program's start-up before any server or client runs.
#include "ninep/fcall.h"

namespace ninep {

void init() {
    // The Akaros switch is fixed when the program is built and the client list starts empty: there is
    // nothing left to set, but callers keep the one place where the library would be prepared.
}

} // namespace ninep
