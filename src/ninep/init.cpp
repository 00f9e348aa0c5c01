// The library's start-up, called once from the program's start-up before any server or client runs.
#include "ninep/clnt.h"
#include "ninep/fcall.h"

namespace ninep {

void init() {
    Akaros.store(false);
}

} // namespace ninep
