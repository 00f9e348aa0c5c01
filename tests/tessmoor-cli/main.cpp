// Test-only: runs the local-cluster command layer's own root, which the tool builds but never attaches,
// after the same start-up as pelornctl.
#include "app/app.h"
#include "lib/process/exit.h"
#include "tessmoor/cmd/root.h"

int main(int argc, char** argv) {
    if (auto code = pelornctl::app::initProgram()) {
        lib::process::exitProcess(*code);
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    lib::process::exitProcess(tessmoor::cmd::makeRootCommand()->execute(args).code);
}
