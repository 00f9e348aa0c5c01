// `upgrade`: moves the platform in the current project cluster to a newer release. The platform's sync
// component runs as the deployment `platform-sync`, and its image tag is the platform version. The command
// offers the releases of the maker's catalogue that are newer than the running one, stops the component,
// starts it again with the chosen release's image and waits until the project status reports that release.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "lib/http/client.h"
#include "lib/kube/object.h"
#include "project/status.h"

namespace pelornctl::cmd {

// `upgrade`, whose handler is runUpgrade.
std::unique_ptr<lib::cli::Command> makeUpgradeCommand();
// The handler; the operands are not used. Status 0 after an upgrade and when there is nothing to upgrade
// to; 1 with the error on failure.
lib::cli::Exit runUpgrade(lib::cli::Command& cmd, const std::vector<std::string>& args);

// Everything the command takes from outside, so tests can run it in-process against doubles and a clock.
struct UpgradeOptions {
    lib::http::Client http{};
    std::string releasesURL{};
    std::istream* in = nullptr;  // standard input when null
    std::ostream* out = nullptr; // standard output when null
    // Between two reads of the status while the platform has not yet reported the new version.
    std::chrono::milliseconds pollPause{2000};
    // The clock of every pause of the command and the stop of its status wait.
    project::WaitOptions wait{};
};

// The installation's release catalogue and the process's streams.
UpgradeOptions defaultUpgradeOptions();

// The whole command on the project of the tool's current context. A failure is status 1 with the error
// the front logs at level fatal; a failed status wait is logged at level error here and gives status 1.
lib::cli::Exit upgrade(const UpgradeOptions& options);

// The release versions of the catalogue, newest first, each "v" and the catalogue's version.
using ReleaseList = std::vector<std::string>;

// Walks the catalogue (newest first): the releases of CATALOG_VERSION up to, not including, CURRENT_VERSION.
// Both comparisons ignore letter case. An entry whose version is not a plain version text is left out with
// a warning: it must never become part of an image reference.
ReleaseList newReleasesIn(const nlohmann::json& catalogue, std::string_view catalogVersion,
                          std::string_view currentVersion);

// The catalogue: a JSON array of objects whose values are texts. A transport failure or a body that does
// not decode is an error; the HTTP status is not examined.
lib::errors::Result<nlohmann::json> fetchCatalogue(const lib::http::Client& client, const std::string& url);

// "Getting latest releases", then the catalogue read and walked; the errors are empty on success.
std::pair<ReleaseList, std::vector<lib::errors::Error>> getNewReleases(const lib::http::Client& client,
                                                                       const std::string& url,
                                                                       std::string_view currentCatalogVersion,
                                                                       std::string_view currentVersion);

// Digits separated by dots, optionally followed by "-" and letters, digits, dots and hyphens.
bool isPlainVersion(std::string_view version);

// The image of the first container of the deployment's pod template, or an error when there is none.
lib::errors::Result<std::string> firstContainerImage(const lib::kube::Object& deployment);
// The image reference without the platform image prefix; a reference without it stays whole.
std::string versionOfImage(std::string_view image);
// The pod template's termination grace period (0 when unset) plus 30 seconds.
std::chrono::seconds terminationPause(const lib::kube::Object& deployment);
// The number typed for one of COUNT choices, counted from 1; nothing for anything else.
std::optional<std::size_t> parseChoice(std::string_view line, std::size_t count);

} // namespace pelornctl::cmd
