// The local-cluster command layer's own root command and its settings bootstrap. The root is built but
// not attached to the tool's tree; the bootstrap runs before every runnable command of the tool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"

namespace tessmoor::cmd {

// The layer's root `tessmoor` with its persistent flags (bound to the settings registry) and its
// sub-commands. Each call builds a new tree.
std::unique_ptr<lib::cli::Command> makeRootCommand();

// The package initialiser: the numeric-verbosity logger's flags made global flags of every command, and
// the root's flags known to the settings registry by their defaults until a root is built.
void init();

// The settings bootstrap, run before every runnable command: reads the settings file into the registry,
// then setupSettingsRegistry.
void initConfig();
// Environment prefix, defaults, then setFlagsUsingSettings.
void setupSettingsRegistry();
// Keeps the logging flags v, alsologtostderr and log_dir in step with the registry.
void setFlagsUsingSettings();

} // namespace tessmoor::cmd
