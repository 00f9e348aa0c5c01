#include "app/app.h"

#include <iostream>

#include "cmd/local.h"
#include "cmd/root.h"
#include "lib/log/log.h"
#include "oskal/client/guard.h"
#include "tessmoor/cmd/root.h"
#include "tessmoor/constants/constants.h"

namespace pelornctl::app {

void initProgram() {
    // 1. The tool's settings paths are computed when used.
    // 2. Login has nothing to set up: its command owns its state.
    // 3. The project commands need nothing: their factories build them with the tree.
    // 4. The local package: the local-cluster command layer, the local-cluster core's defaults, the
    //    tunnel client's start-up guard, then the local records.
    tessmoor::constants::init();
    tessmoor::cmd::init();
    oskal::client::init(std::cout);
    // 5. The command package: the local group's folders, the VM driver host, the local sub-commands.
    cmd::init();
    // 6. The tool's logger: Info and up, plain text without timestamps.
    lib::log::setLevel(lib::log::Level::Info);
}

int Run(const std::vector<std::string>& args) {
    auto root = cmd::NewPelornctlCommand(std::cin, std::cout, std::cerr);
    return root->execute(args).code;
}

} // namespace pelornctl::app
