#include "cmd/local.h"

#include <filesystem>

#include "config/config.h"
#include "herror/herror.h"
#include "lib/log/log.h"
#include "lib/process/exit.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/machine/machine.h"

namespace pelornctl::cmd {

namespace {

std::vector<std::string>& dirList() {
    static std::vector<std::string> list;
    return list;
}

} // namespace

lib::cli::Command& localCmd() {
    static lib::cli::Command local(lib::cli::CommandInfo{
        .use = "local",
        .shortHelp = "Manage local development project",
        .longHelp = "",
        .example = "",
        .persistentPreRun = localPreRun,
        .run = nullptr,
    });
    return local;
}

const std::vector<std::string>& localDirs() {
    return dirList();
}

void init() {
    dirList() = tessmoor::constants::LocalClusterFolders();
    // Before anything reaches standard output: a plugin's first line there is its address.
    tessmoor::machine::StartDriver();
}

lib::cli::Exit localPreRun(lib::cli::Command&, const std::vector<std::string>&) {
    for (const auto& dir : localDirs()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            lib::log::fatal(fmt::format("mkdir {}: {}", dir, ec.message()));
        }
    }
    auto token = config::Get("token");
    if (!token) {
        if (herror::IsKeyNotFound(token.error())) {
            lib::log::error("Login using pelornctl login");
            lib::process::exitProcess(1);
        }
        lib::log::fatal(token.error().message());
    }
    return {};
}

} // namespace pelornctl::cmd
