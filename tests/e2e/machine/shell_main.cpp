// Opens the VM's shell as `local ssh` does, for tests that drive it on a terminal.
#include <iostream>

#include "tessmoor/cluster/query.h"
#include "tessmoor/machine/machine.h"

int main(int argc, char** argv) {
    auto api = tessmoor::machine::NewAPIClient();
    if (!api) {
        std::cerr << api.error().message() << "\n";
        return 1;
    }
    auto done = tessmoor::cluster::CreateSSHShell(**api, std::vector<std::string>(argv + 1, argv + argc));
    if (!done) {
        std::cerr << done.error().message() << "\n";
        return 1;
    }
    return 0;
}
