// The local cluster's start routine: creates or starts the VM, brings the cluster up and writes the
// kubeconfig entries.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/command.h"
#include "lib/sync/clock.h"
#include "tessmoor/util/extra_options.h"

namespace tessmoor::cmd {

// Succeeds only when the local cluster runs and the kubeconfig holds its entries.
lib::cli::Exit RunStart(lib::cli::Command& command, const std::vector<std::string>& args);

// The start command with its flags, each bound to the settings registry under its own name.
std::unique_ptr<lib::cli::Command> makeStartCommand();

// The list inputs, which only a parsed command line changes (every other input is a setting).
struct StartLists {
    std::vector<std::string> dockerEnv;
    std::vector<std::string> dockerOpt;
    std::vector<std::string> insecureRegistry{"10.0.0.0/24"};
    std::vector<std::string> registryMirror;
    tessmoor::util::ExtraOptionSlice extraOptions;
};

struct StartOptions {
    StartLists lists;
    lib::sync::Clock* clock = &lib::sync::systemClock();
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    // Whether the user ran the local cluster's own root; the error report's opt-out line depends on it.
    bool layerRoot = false;
};

lib::cli::Exit runStart(const StartOptions& options);

// Decimal megabytes of a size such as "20g" or "20 GB"; a text that is no size is logged and gives 0.
std::int64_t calculateDiskSizeInMB(std::string_view text);

} // namespace tessmoor::cmd
