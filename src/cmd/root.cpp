#include "cmd/root.h"

#include <iostream>

#include "auth/login.h"
#include "cmd/local.h"
#include "cmd/templates/templates.h"
#include "cmd/upgrade.h"
#include "lib/log/log.h"
#include "project/context.h"
#include "project/forward.h"
#include "project/gitpush.h"
#include "project/info.h"
#include "project/quickstart.h"
#include "util/version.h"

namespace pelornctl::cmd {

lib::cli::Command& versionCmd() {
    static lib::cli::Command version(lib::cli::CommandInfo{
        .use = "version",
        .shortHelp = "Print the version of pelornctl",
        .longHelp = "Print the version of pelornctl.",
        .example = "",
        .persistentPreRun = nullptr,
        .run = runVersion,
    });
    return version;
}

lib::cli::Exit runVersion(lib::cli::Command&, const std::vector<std::string>&) {
    std::cout << "pelornctl version: " << util::version << "\n";
    return {};
}

std::unique_ptr<lib::cli::Command> NewPelornctlCommand(std::istream&, std::ostream&, std::ostream&) {
    auto root = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "pelornctl",
        .shortHelp = "pelornctl controls pelorn project",
        .longHelp = templates::LongDesc(R"(
		  Pelornctl controls a Pelorn project.
		  )"),
        .example = "",
        .persistentPreRun = nullptr,
        .run = nullptr,
    });
    // A failed command ends as a fatal entry of the tool's logger did.
    root->setErrorReporter(
        [](const lib::errors::Error& e) { lib::log::write(lib::log::Level::Fatal, e.message()); });
    // Top-level commands, in the order they are attached.
    root->addCommand(localCmd());
    root->addCommand(project::StatusCmd());
    root->addCommand(project::SSHCmd());
    root->addCommand(project::makeForwardCommand());
    root->addCommand(project::makeQuickstartCommand());
    root->addCommand(project::CredentialsCmd());
    root->addCommand(versionCmd());
    root->addCommand(auth::makeLoginCommand());
    root->addCommand(std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "upgrade", .shortHelp = "Upgrade the Pelorn platform", .run = runUpgrade}));
    root->addCommand(project::makeSetContextCommand());
    root->addCommand(project::makeGetContextCommand());
    root->addCommand(project::makeGitPushCommand());
    return root;
}

} // namespace pelornctl::cmd
