// pelornctl: works with projects of the pelorn platform on Kubernetes.
#include "app/app.h"
#include "lib/process/exit.h"

int main(int argc, char** argv) {
    pelornctl::app::initProgram();
    std::vector<std::string> args(argv + 1, argv + argc);
    lib::process::exitProcess(pelornctl::app::Run(args));
}
