// `local clean`: removes the platform's objects from the local cluster and its data folder from the VM,
// so that the next `local start` installs the platform afresh.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "project/project_config.h"

namespace pelornctl::local {

// The context of the local cluster, the only one clean works on.
inline constexpr std::string_view LocalContext = "tmoorpelorn";

struct CleanOptions {
    std::function<lib::errors::Status(project::ProjectConfig&)> setContext = [](project::ProjectConfig& p) {
        return p.SetContext();
    };
    // Runs shell command lines in the VM; says what failed itself.
    std::function<lib::cli::Exit(const std::vector<std::string>&)> runInVm;
    std::ostream* out = &std::cout;
};

// Deletes in order, each object either gone or found missing before the next; the data folder goes only
// after all four. Any other context is refused before anything is deleted.
lib::cli::Exit runClean(const CleanOptions& options);

std::unique_ptr<lib::cli::Command> makeCleanCommand(CleanOptions options = {});

} // namespace pelornctl::local
