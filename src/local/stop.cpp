/*
 * Builds the `stop` command record around a handler supplied by the caller, which is moved into
 * it.
 */
#include "local/stop.h"

namespace pelornctl::local {

std::unique_ptr<lib::cli::Command> makeStopCommand(lib::cli::Handler run) {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "stop",
        .shortHelp = "Stops local pelorn project.",
        .longHelp = "TODO",
        .run = std::move(run),
    });
}

} // namespace pelornctl::local
