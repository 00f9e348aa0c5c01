#include "cmd/local.h"

#include <filesystem>

#include <fmt/format.h>

#include "config/config.h"
#include "herror/herror.h"
#include "lib/cli/value.h"
#include "lib/log/log.h"
#include "local/clean.h"
#include "local/delete.h"
#include "local/expose.h"
#include "local/ssh.h"
#include "local/start.h"
#include "local/stop.h"
#include "tessmoor/cmd/delete.h"
#include "tessmoor/cmd/docker_env.h"
#include "tessmoor/cmd/stop.h"
#include "tessmoor/constants/constants.h"

namespace pelornctl::cmd {

std::unique_ptr<lib::cli::Command> makeLocalCommand() {
    auto group = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "local",
        .shortHelp = "Manage local development project",
        .persistentPreRun = [dirs = tessmoor::constants::localClusterFolders()](
                                lib::cli::Command&,
                                const std::vector<std::string>&) { return localPreRun(dirs); },
    });
    group->addCommand(local::makeStartCommand());
    group->addCommand(local::makeDeleteCommand(tessmoor::cmd::deleteHandler()));
    group->addCommand(local::makeStopCommand(tessmoor::cmd::stopHandler()));
    group->addCommand(local::makeCleanCommand());
    group->addCommand(local::makeSshCommand());
    auto expose = local::makeExposeCommand();
    // Accepted here only: the tunnel client reads its own "subdomain" from the command line.
    expose->flags().addVar(std::make_shared<lib::cli::StringValue>(), "subdomain", 0, "Auth Token");
    group->addCommand(std::move(expose));
    group->addCommand(tessmoor::cmd::makeDockerEnvCommand());
    return group;
}

lib::cli::Exit localPreRun(const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return lib::cli::failure(lib::errors::Error(fmt::format("mkdir {}: {}", dir, ec.message())));
        }
    }
    auto token = config::Get("token");
    if (!token) {
        if (herror::isKeyNotFound(token.error())) {
            lib::log::error("Login using pelornctl login");
            return lib::cli::exitWith(1);
        }
        return lib::cli::failure(token.error());
    }
    return {};
}

} // namespace pelornctl::cmd
