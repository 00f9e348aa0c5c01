/*
 * Puts the tool's command tree together. NewPelornctlCommand creates the root, installs the error
 * reporter and the settings initializer on it, and then attaches the top-level commands built by
 * the other packages. Commands hand their errors back as an Exit, and the reporter set here turns
 * them into log entries.
 */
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
#include "tessmoor/cmd/root.h"
#include "util/version.h"

namespace pelornctl::cmd {

namespace {

// The top-level commands, one line each, in the order they are attached.
void attachCommands(lib::cli::Command& root) {
    // Building the `local` group also fixes its folder list, so the local cluster's constants must
    // be set up before the tree is built.
    root.addCommand(makeLocalCommand());
    root.addCommand(project::makeStatusCommand());
    root.addCommand(project::makeAddSSHKeyCommand());
    root.addCommand(project::makeForwardCommand());
    root.addCommand(project::makeQuickstartCommand());
    root.addCommand(project::makeCredentialsCommand());
    root.addCommand(makeVersionCommand());
    root.addCommand(auth::makeLoginCommand());
    root.addCommand(makeUpgradeCommand());
    root.addCommand(project::makeSetContextCommand());
    root.addCommand(project::makeGetContextCommand());
    root.addCommand(project::makeGitPushCommand());
}

} // namespace

void reportError(const lib::errors::Error& error) {
    // Writes the entry and returns; the process is not ended here, and the exit status travels
    // back through execute.
    lib::log::write(lib::log::Level::Fatal, error.message());
}

std::unique_ptr<lib::cli::Command> makeVersionCommand() {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "version",
        .shortHelp = "Print the version of pelornctl",
        .longHelp = "Print the version of pelornctl.",
        .run = runVersion,
    });
}

lib::cli::Exit runVersion(lib::cli::Command&, const std::vector<std::string>&) {
    // Goes straight to standard output, so a caller that passes its own streams to execute does
    // not get this text in them.
    std::cout << "pelornctl version: " << util::version << "\n";
    return {};
}

std::unique_ptr<lib::cli::Command> NewPelornctlCommand() {
    auto root = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "pelornctl",
        .shortHelp = "pelornctl controls pelorn project",
        .longHelp = templates::LongDesc(R"(
		  Pelornctl controls a Pelorn project.
		  )"),
    });
    // One reporter on the root also serves the sub-commands, so a handler that returns a failure
    // should not log the same error itself.
    root->setErrorReporter(reportError);
    // The local cluster's settings bootstrap runs before every runnable command of the tool.
    root->addInitializer(tessmoor::cmd::initConfig);
    attachCommands(*root);
    return root;
}

} // namespace pelornctl::cmd
