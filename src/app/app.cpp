#include "app/app.h"

#include <iostream>

#include "cmd/root.h"
#include "lib/log/log.h"
#include "ninep/ufs/ufs.h"
#include "oskal/client/guard.h"
#include "tessmoor/cmd/mount.h"
#include "tessmoor/cmd/root.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/machine/machine.h"

namespace pelornctl::app {

std::optional<int> initProgram() {
    // 1. The tool's settings paths are computed when used.
    // 2. Login has nothing to set up: its command owns its state.
    // 3. The project commands need nothing: their factories build them with the tree.
    // 4. The local package: the local-cluster command layer, the local-cluster core's defaults, the
    //    tunnel client's start-up guard.
    tessmoor::constants::init();
    tessmoor::cmd::init();
    ninep::ufs::init();
    if (auto code = oskal::client::init(std::cout)) {
        return code;
    }
    // 5. The command package builds its records when the root is built. The VM driver host comes first,
    //    before anything reaches standard output: a plugin's first line there is its address.
    tessmoor::machine::StartDriver();
    // 6. The tool's logger: Info and up, plain text without timestamps.
    lib::log::setLevel(lib::log::Level::Info);
    return std::nullopt;
}

int Run(const std::vector<std::string>& args) {
    // The start routine's mount child runs the local-cluster layer's own mount; nothing else reaches it.
    if (tessmoor::cmd::isMountChild(args)) {
        return tessmoor::cmd::makeRootCommand()->execute(args).code;
    }
    return cmd::NewPelornctlCommand()->execute(args).code;
}

} // namespace pelornctl::app
