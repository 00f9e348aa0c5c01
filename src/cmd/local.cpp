/*
 * Builds the `local` group and the gate in front of its sub-commands: localPreRun makes the
 * cluster's folders, then looks for a login token, and a failure in either keeps the sub-command
 * from running.
 */
#include "cmd/local.h"

#include <filesystem>

#include <fmt/format.h>

#include "config/config.h"
#include "herror/herror.h"
#include "lib/log/log.h"
#include "local/start.h"
#include "tessmoor/constants/constants.h"

namespace pelornctl::cmd {

std::unique_ptr<lib::cli::Command> makeLocalCommand() {
    // The folder list is computed now and held by the lambda, so a later change to the settings
    // behind it does not reach this tree.
    auto group = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "local",
        .shortHelp = "Manage local development project",
        .persistentPreRun = [dirs = tessmoor::constants::localClusterFolders()](
                                lib::cli::Command&,
                                const std::vector<std::string>&) { return localPreRun(dirs); },
    });
    group->addCommand(local::StartCmd());
    return group;
}

lib::cli::Exit localPreRun(const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        // A folder that already exists sets no error, so repeated runs pass.
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return lib::cli::failure(lib::errors::Error(fmt::format("mkdir {}: {}", dir, ec.message())));
        }
    }
    auto token = config::Get("token");
    if (!token) {
        // A missing token means no login yet, so it ends with a hint and status 1 instead of a
        // reported error.
        if (herror::isKeyNotFound(token.error())) {
            lib::log::error("Login using pelornctl login");
            return lib::cli::exitWith(1);
        }
        return lib::cli::failure(token.error());
    }
    return {};
}

} // namespace pelornctl::cmd
