// ufs-serve --root DIR --addr HOST:PORT [--debug N] [--peer HOST]: serves DIR with the host-folder server
// until it is killed, so that tests and benchmarks can run real 9P clients against it.
#include "lib/process/exit.h"
#include "ninep/ufs/ufs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void usage() {
    std::fputs("usage: ufs-serve --root DIR --addr HOST:PORT [--debug N] [--peer HOST]\n", stderr);
    lib::process::exitProcess(2);
}

} // namespace

int main(int argc, char** argv) {
    std::string root;
    std::string addr;
    std::string peer;
    int debug = 0;
    for (int i = 1; i < argc; i++) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc) {
            usage();
        }
        std::string value = argv[++i];
        if (flag == "--root") {
            root = value;
        } else if (flag == "--addr") {
            addr = value;
        } else if (flag == "--peer") {
            peer = value;
        } else if (flag == "--debug") {
            debug = std::atoi(value.c_str());
        } else {
            usage();
        }
    }
    if (root.empty() || addr.empty()) {
        usage();
    }
    ninep::ufs::init();
    ninep::ufs::StartServer(addr, debug, root, peer);
    lib::process::exitProcess(1);
}
