// `set-context` and `get-context`: point the tool and kubectl at one project's cluster, fetching the
// project's cluster entry from the maker's data service when the kubeconfig has none, and show both
// current contexts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/command.h"
#include "lib/errors/error.h"

namespace pelornctl::project {

std::unique_ptr<lib::cli::Command> makeSetContextCommand();
std::unique_ptr<lib::cli::Command> makeGetContextCommand();

struct SetContextOptions {
    bool keepContext = false; // the flag "keepcontext": kubectl's current context stays
};

lib::cli::Exit runSetContext(const SetContextOptions& options, const std::vector<std::string>& args);
lib::cli::Exit runGetContext();

// The kubeconfig entries of one project, each named after it.
// NOLINTNEXTLINE(bugprone-exception-escape): its json members move and destroy without throwing.
struct ProjectEntries {
    nlohmann::ordered_json cluster; // {"server": ...}
    nlohmann::ordered_json user;    // {"token": ...}
    nlohmann::ordered_json context; // {"cluster": P, "user": P}
};

// The error kind of a project on Google Kubernetes Engine: kubectl is set up with gcloud instead.
inline constexpr lib::errors::Kind gkeError{"gkeError"};

// Looks the project up at the maker's data service.
lib::errors::Result<ProjectEntries> getContext(const std::string& name);

} // namespace pelornctl::project
