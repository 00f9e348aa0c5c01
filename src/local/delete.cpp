/*
 * Wraps the caller's handler in a `delete` command, supplying its name and short help and nothing
 * else.
 */
#include "local/delete.h"

namespace pelornctl::local {

std::unique_ptr<lib::cli::Command> makeDeleteCommand(lib::cli::Handler run) {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "delete",
        .shortHelp = "Deletes tmoorpelorn VM.",
        .run = std::move(run),
    });
}

} // namespace pelornctl::local
