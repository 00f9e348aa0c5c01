#include "tessmoor/cmd/start.h"

namespace tessmoor::cmd {

lib::cli::Exit RunStart(lib::cli::Command&, const std::vector<std::string>&) {
    return lib::cli::failure(lib::errors::Error("the local cluster cannot be started by this build"));
}

} // namespace tessmoor::cmd
