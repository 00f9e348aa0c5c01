// pelornctl: works with projects of the pelorn platform on Kubernetes.
#include "app/app.h"
#include "lib/process/exit.h"

int main(int argc, char** argv) {
    if (auto code = pelornctl::app::initProgram()) {
        lib::process::exitProcess(*code);
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    // The one exit of the program: it flushes the streams and skips static destructors, so threads that
    // are still running cannot hold the process.
    lib::process::exitProcess(pelornctl::app::Run(args));
}
