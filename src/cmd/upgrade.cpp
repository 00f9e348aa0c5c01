/*
 * Upgrades the platform by swapping the image of its platform-sync deployment. Upgrade::run reads
 * the project's catalogue version and the running image, asks getNewReleases for newer releases of
 * that catalogue version and lets the user pick one. It then scales the deployment to zero, waits,
 * starts it again with the new image and polls the project status until it reports the chosen
 * version. A step that fails ends the run with an Exit that is not ok, and the later steps are
 * skipped. The free functions after the class hold the parsing and selection rules.
 */
#include "cmd/upgrade.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>

#include "constants/constants.h"
#include "lib/json/decode.h"
#include "lib/log/log.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"
#include "project/project_config.h"
#include "util/services.h"

namespace pelornctl::cmd {

using lib::errors::Error;
using lib::errors::fail;
using lib::errors::Result;
using lib::kube::Object;

namespace {

// The text under KEY of a catalogue entry; missing and null read as empty.
std::string entryText(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    // Values of other types read as empty too, so callers can compare the result without testing
    // the type.
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The value at PATH of nested objects, or null when a step is missing or not an object.
const Object* lookup(const Object& object, std::initializer_list<const char*> path) {
    // The result points into OBJECT, so it is valid only while that object lives and is not
    // changed.
    const Object* at = &object;
    for (const char* key : path) {
        if (!at->is_object()) {
            return nullptr;
        }
        auto it = at->find(key);
        if (it == at->end()) {
            return nullptr;
        }
        at = &*it;
    }
    return at;
}

// Checks the shape of the whole reply before a release is picked from it. Null is accepted as an
// empty catalogue, and null entries and null values pass; a number or a nested value under any key
// refuses the entire catalogue, even if that key is not used here.
lib::errors::Status checkCatalogue(const nlohmann::json& body) {
    if (body.is_null()) {
        return {};
    }
    if (!body.is_array()) {
        return fail("release catalogue: expected an array of releases");
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto& entry = body[i];
        if (entry.is_null()) {
            continue;
        }
        if (!entry.is_object()) {
            return fail("release catalogue: release {} is not an object", i);
        }
        for (const auto& [key, value] : entry.items()) {
            if (!value.is_string() && !value.is_null()) {
                return fail("release catalogue: {} of release {} is not a text", lib::text::quote(key), i);
            }
        }
    }
    return {};
}

constexpr std::string_view platformSync = "platform-sync";

// What ends the command: the front logs it at level fatal, status 1.
lib::cli::Exit fatal(std::string message) {
    return lib::cli::failure(Error(std::move(message)));
}

// The command's steps, with the options and the project they work on.
class Upgrade {
public:
    explicit Upgrade(const UpgradeOptions& o) : o_(o) {}

    lib::cli::Exit run() {
        // The context is set before the status and the deployment are read, since both reads go
        // through project_.
        if (auto ok = project_.SetContext(); !ok) {
            return fatal(ok.error().message());
        }
        auto status = statusMap();
        if (!status) {
            return fatal(status.error().message());
        }
        // A status without this key gives an empty text here and not an error; statusMap has
        // already turned a failed read into one.
        const std::string catalogVersion = (*status)["catalogVersion"];

        lib::log::info("Getting current platform-sync deployment");
        auto deployment = getDeployment();
        if (!deployment) {
            return fatal(deployment.error().message());
        }
        auto image = firstContainerImage(*deployment);
        if (!image) {
            return fatal(image.error().message());
        }
        const std::string current = versionOfImage(*image);
        lib::log::info("Current platform version: " + current);

        // CURRENT marks where the list of newer releases stops, so it must have the form of a
        // release tag, "v" and the version. versionOfImage brings it into that form by taking the
        // image prefix off.
        auto [releases, errors] = getNewReleases(o_.http, o_.releasesURL, catalogVersion, current);
        if (!errors.empty()) {
            return fatal("Unable to fetch new releases: " + lib::errors::formatList(errors));
        }
        // Nothing to do is a success: the command ends with status 0 and the deployment is
        // untouched.
        if (releases.empty()) {
            lib::log::info("No new release available");
            lib::log::info("Platform already in the latest version");
            return {};
        }
        auto chosen = choose(releases);
        if (!chosen) {
            return fatal("Invalid choice");
        }
        // The deployment read above is given away here, and replace reads it again for its second
        // update.
        if (auto end = replace(std::move(*deployment), *chosen); !end.ok()) {
            return end;
        }
        if (auto end = waitForVersion(*chosen); !end.ok()) {
            return end;
        }
        lib::log::info("Upgraded Pelorn platform version to " + *chosen);
        return {};
    }

private:
    lib::sync::Clock& clock() const { return o_.wait.clockOrSystem(); }

    // A failed read is reported, never taken for a status without a catalogue version.
    Result<std::map<std::string, std::string>> statusMap() const {
        auto data = project_.GetPelornProjectStatusMap();
        if (!data) {
            return lib::errors::wrapped("Error getting project status", data.error());
        }
        return data;
    }

    Result<Object> getDeployment() const {
        auto d = project_.client()->deployments(constants::PelornNamespace).get(platformSync);
        if (!d) {
            return lib::errors::wrapped("Error getting platform-sync deployment", d.error());
        }
        return d;
    }

    Result<Object> updateDeployment(Object deployment) const {
        auto d = project_.client()->deployments(constants::PelornNamespace).update(std::move(deployment));
        if (!d) {
            return lib::errors::wrapped("Error updating platform-sync deployment", d.error());
        }
        return d;
    }

    // Lists the releases, numbered from 1, and reads one line as the answer. An answer that is not
    // a listed number gives no value, which run reports as an invalid choice.
    std::optional<std::string> choose(const ReleaseList& releases) const {
        lib::log::info("Available releases: ");
        for (std::size_t i = 0; i < releases.size(); ++i) {
            // The first entry is called the latest because newReleasesIn keeps the catalogue's
            // order; the label relies on the catalogue listing its newest release first.
            if (i == 0) {
                lib::log::infof("[{}] {} (latest, recommended)", i + 1, releases[i]);
            } else {
                lib::log::infof("[{}] {} ", i + 1, releases[i]);
            }
        }
        std::ostream& out = o_.out ? *o_.out : std::cout;
        // The prompt has no line break, so it is flushed to be visible before the read blocks.
        out << "Enter choice: " << std::flush;
        std::string line;
        // At the end of the input the line stays empty, which parseChoice refuses.
        std::getline(o_.in ? *o_.in : std::cin, line);
        auto n = parseChoice(line, releases.size());
        return n ? std::optional(releases[*n - 1]) : std::nullopt;
    }

    // Stops the sync component, waits for its pods to go, and starts it again with VERSION's image.
    lib::cli::Exit replace(Object deployment, const std::string& version) const {
        lib::log::info("Terminating current platform-sync deployment");
        // Has to be read before the deployment is moved into the update below.
        const auto pause = terminationPause(deployment);
        deployment["spec"]["replicas"] = 0;
        if (auto d = updateDeployment(std::move(deployment)); !d) {
            return fatal(d.error().message());
        }
        // The update only asks for zero replicas. The pause gives the old pods their grace period
        // and some extra time to go before the new image is started.
        clock().sleepFor(pause);

        lib::log::info("Updating image version to " + version);
        const std::string image = std::string(constants::VarnelImagePrefix) + version;
        // Reads the deployment again, because the update and the scaling down have changed it;
        // Kubernetes refuses an update that carries an outdated resource version.
        auto current = getDeployment();
        if (!current) {
            return fatal(current.error().message());
        }
        // Only the check matters here, not the image text: it makes sure that a first container
        // exists and is an object before the assignment below writes into it.
        if (auto container = firstContainerImage(*current); !container) {
            return fatal(container.error().message());
        }
        (*current)["spec"]["template"]["spec"]["containers"][0]["image"] = image;
        (*current)["spec"]["replicas"] = 1;
        lib::log::info("Updating deployment");
        if (auto d = updateDeployment(std::move(*current)); !d) {
            return fatal(d.error().message());
        }
        return {};
    }

    // Until the status reports VERSION as synced. A status that is final for another version makes each
    // wait end at once, so the passes are paced.
    lib::cli::Exit waitForVersion(const std::string& version) const {
        lib::log::info("Waiting for status to be Synced");
        // Lives outside the loop so that a pass whose record is missing, unreadable or names no
        // version keeps the last version seen.
        project::ProjectStatus synced;
        while (true) {
            auto status = statusMap();
            if (!status) {
                return fatal(status.error().message());
            }
            if (auto it = status->find("sync"); it != status->end()) {
                // A record that names no version leaves the one read before.
                if (auto decoded = project::parseProjectStatus(it->second);
                    decoded && !decoded->PlatformVersion.empty()) {
                    synced = std::move(*decoded);
                }
            }
            // The version is compared before the watch, so a status that already names the chosen
            // version ends the command without waiting.
            if (lib::text::equalFold(synced.PlatformVersion, version)) {
                return {};
            }
            // A successful watch does not end the loop: "Synced" may still belong to the old
            // version, so the next pass reads the status again and compares.
            if (auto ok = project_.WatchProjectStatus("sync", "Synced", o_.wait); !ok) {
                lib::log::error(ok.error().message());
                return lib::cli::exitWith(1);
            }
            // The pause also takes the stop signal; when it reports false, the command ends with
            // status 1 and no further message.
            if (!clock().sleepFor(o_.pollPause, o_.wait.stop)) {
                return lib::cli::exitWith(1);
            }
        }
    }

    // Only a reference is kept, so the options must outlive this object. In upgrade() the object
    // lives for a single expression, well within the caller's options.
    const UpgradeOptions& o_;
    project::ProjectConfig project_;
};

} // namespace

// Sets just the client and the address of the catalogue. With no streams given, choose falls back
// to standard input and output.
UpgradeOptions defaultUpgradeOptions() {
    return {.http = util::serviceClient(), .releasesURL = util::releasesURL()};
}

lib::cli::Exit upgrade(const UpgradeOptions& options) {
    return Upgrade(options).run();
}

lib::cli::Exit runUpgrade(lib::cli::Command&, const std::vector<std::string>&) {
    return upgrade(defaultUpgradeOptions());
}

std::unique_ptr<lib::cli::Command> makeUpgradeCommand() {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "upgrade", .shortHelp = "Upgrade the Pelorn platform", .run = runUpgrade});
}

// Accepts numbers joined by dots, optionally followed by "-" and a suffix of letters, digits, dots
// and dashes. "1.2.3" and "1.2.3-rc.1" pass; an empty text, "1..2", "1." and "1.2-" do not. The
// version becomes part of an image reference, so other characters must not get through.
bool isPlainVersion(std::string_view version) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    // Numbers separated by dots.
    while (true) {
        std::size_t start = i;
        while (i < version.size() && digit(version[i])) {
            ++i;
        }
        // No digit at this place means an empty number: an empty text, two dots in a row or a dot
        // at the end.
        if (i == start) {
            return false;
        }
        if (i < version.size() && version[i] == '.') {
            ++i;
            continue;
        }
        break;
    }
    if (i == version.size()) {
        return true;
    }
    // A pre-release suffix; the whole tag stays within what image references allow.
    if (version[i] != '-' || i + 1 == version.size() || version.size() > 120) {
        return false;
    }
    // The unsigned char parameter matters, since isalnum is undefined for negative values.
    return std::all_of(version.begin() + static_cast<long>(i) + 1, version.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

// Collects the releases listed before the current one for the same catalogue version. With 0.3.0,
// 0.2.0 and 0.1.0 in the catalogue and "v0.2.0" running, the result is just "v0.3.0". If the
// current version is not listed, all valid releases of that catalogue version are returned.
ReleaseList newReleasesIn(const nlohmann::json& catalogue, std::string_view catalogVersion,
                          std::string_view currentVersion) {
    ReleaseList releases;
    if (!catalogue.is_array()) {
        return releases;
    }
    for (const auto& entry : catalogue) {
        // Entries of another catalogue version are passed over before the stop test, so the
        // current version listed under one of them does not end the search.
        if (!entry.is_object() ||
            !lib::text::equalFold(entryText(entry, "catalog_version"), catalogVersion)) {
            continue;
        }
        const std::string version = entryText(entry, "version");
        const std::string tag = "v" + version;
        // Tested before the version's form is checked, so the walk also stops at a running version
        // that isPlainVersion would refuse.
        if (lib::text::equalFold(tag, currentVersion)) {
            break;
        }
        // One badly formed version costs only its own entry, unlike a value of the wrong type, for
        // which checkCatalogue refuses the whole reply.
        if (!isPlainVersion(version)) {
            lib::log::warningf("Skipping release with invalid version {}", lib::text::quote(version));
            continue;
        }
        releases.push_back(tag);
    }
    return releases;
}

// Fetches, decodes and checks the catalogue. The checked body may still be null, which
// newReleasesIn reads as no releases.
Result<nlohmann::json> fetchCatalogue(const lib::http::Client& client, const std::string& url) {
    auto reply = client.send(lib::http::Request::get(url));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto body = lib::json::decode(reply->body);
    if (!body) {
        return fail("release catalogue: the reply is not JSON");
    }
    if (auto ok = checkCatalogue(*body); !ok) {
        return std::unexpected(ok.error());
    }
    return body;
}

// Returns the releases and the errors side by side. On a failed fetch the list is empty and holds
// no meaning, so the errors must be looked at first; otherwise an outage would pass for "no new
// release".
std::pair<ReleaseList, std::vector<Error>> getNewReleases(const lib::http::Client& client,
                                                          const std::string& url,
                                                          std::string_view currentCatalogVersion,
                                                          std::string_view currentVersion) {
    lib::log::info("Getting latest releases");
    auto catalogue = fetchCatalogue(client, url);
    if (!catalogue) {
        return {{}, {catalogue.error()}};
    }
    return {newReleasesIn(*catalogue, currentCatalogVersion, currentVersion), {}};
}

// Fails only when there is no first container object. A container whose image is missing or not a
// text gives an empty text, which matches no release tag, so the search for newer releases does
// not stop early.
Result<std::string> firstContainerImage(const Object& deployment) {
    const Object* containers = lookup(deployment, {"spec", "template", "spec", "containers"});
    if (!containers || !containers->is_array() || containers->empty() || !(*containers)[0].is_object()) {
        return fail("platform-sync deployment has no container");
    }
    const Object* image = lookup((*containers)[0], {"image"});
    return image && image->is_string() ? image->get<std::string>() : std::string();
}

// An image that does not start with the expected prefix is returned whole.
std::string versionOfImage(std::string_view image) {
    if (image.starts_with(constants::VarnelImagePrefix)) {
        image.remove_prefix(constants::VarnelImagePrefix.size());
    }
    return std::string(image);
}

// The pod's own grace period plus 30 seconds: a grace of 60 gives 90, and a missing, negative or
// non-integer one gives 30.
std::chrono::seconds terminationPause(const Object& deployment) {
    const Object* grace = lookup(deployment, {"spec", "template", "spec", "terminationGracePeriodSeconds"});
    long seconds = grace && grace->is_number_integer() && grace->get<long>() > 0 ? grace->get<long>() : 0;
    return std::chrono::seconds(seconds + 30);
}

// Reads a number from 1 to COUNT, with blanks around it allowed. For COUNT 3, " 2 " gives 2, while
// "0", "4", "-1", "+2", "2x" and an empty line give no value. The result still counts from 1, so
// the caller subtracts 1 to index.
std::optional<std::size_t> parseChoice(std::string_view line, std::size_t count) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
        line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.remove_suffix(1);
    }
    long long n = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    // Comparing the end pointer catches trailing characters, and the error code catches numbers
    // too large for the type. The test for n below 1 stands before the cast, which would turn a
    // negative number into a huge one.
    if (line.empty() || ec != std::errc() || end != line.data() + line.size() || n < 1 ||
        static_cast<unsigned long long>(n) > count) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

} // namespace pelornctl::cmd
