// The local-cluster command layer's own root command and its settings bootstrap. The root is built but
// not attached to the tool's tree; the bootstrap runs before every runnable command of the tool.
#pragma once

#include <string>
#include <vector>

#include "lib/cli/command.h"

namespace tessmoor::cmd {

lib::cli::Command& RootCmd();

// The package initialiser: the folder list, the root's flags bound to the settings registry, the
// numeric-verbosity logger's flags made global flags of every command, initConfig registered.
void init();

// Reads the settings file into the registry, then setupSettingsRegistry.
void initConfig();
// Environment prefix, defaults, then setFlagsUsingSettings.
void setupSettingsRegistry();
// Keeps the logging flags v, alsologtostderr and log_dir in step with the registry.
void setFlagsUsingSettings();

// The root's persistent pre-run: makes the nine folders and prints the notices.
lib::cli::Exit rootPreRun(lib::cli::Command& cmd, const std::vector<std::string>& args);

// The nine folders of the local cluster, fixed when init runs.
const std::vector<std::string>& dirs();

// Cleared by the layer's version command, which prints no update notice.
bool& enableUpdateNotification();

} // namespace tessmoor::cmd
