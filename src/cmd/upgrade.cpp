#include "cmd/upgrade.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "constants/constants.h"
#include "lib/log/log.h"
#include "lib/text/quote.h"

namespace pelornctl::cmd {

using lib::errors::Error;
using lib::errors::fail;
using lib::errors::Result;
using lib::kube::Object;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The text under KEY of a catalogue entry; missing and null read as empty.
std::string entryText(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The value at PATH of nested objects, or null when a step is missing or not an object.
const Object* lookup(const Object& object, std::initializer_list<const char*> path) {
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

} // namespace

bool isPlainVersion(std::string_view version) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    // Numbers separated by dots.
    while (true) {
        std::size_t start = i;
        while (i < version.size() && digit(version[i])) {
            ++i;
        }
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
    return std::all_of(version.begin() + static_cast<long>(i) + 1, version.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

ReleaseList newReleasesIn(const nlohmann::json& catalogue, std::string_view catalogVersion,
                          std::string_view currentVersion) {
    ReleaseList releases;
    if (!catalogue.is_array()) {
        return releases;
    }
    for (const auto& entry : catalogue) {
        if (!entry.is_object() || !equalFold(entryText(entry, "catalog_version"), catalogVersion)) {
            continue;
        }
        const std::string version = entryText(entry, "version");
        const std::string tag = "v" + version;
        if (equalFold(tag, currentVersion)) {
            break;
        }
        if (!isPlainVersion(version)) {
            lib::log::warningf("Skipping release with invalid version {}", lib::text::quote(version));
            continue;
        }
        releases.push_back(tag);
    }
    return releases;
}

Result<nlohmann::json> fetchCatalogue(const lib::http::Client& client, const std::string& url) {
    auto reply = client.send(lib::http::Request::get(url));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (body.is_discarded()) {
        return fail("release catalogue: the reply is not JSON");
    }
    if (auto ok = checkCatalogue(body); !ok) {
        return std::unexpected(ok.error());
    }
    return body;
}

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

Result<std::string> firstContainerImage(const Object& deployment) {
    const Object* containers = lookup(deployment, {"spec", "template", "spec", "containers"});
    if (!containers || !containers->is_array() || containers->empty() || !(*containers)[0].is_object()) {
        return fail("platform-sync deployment has no container");
    }
    const Object* image = lookup((*containers)[0], {"image"});
    return image && image->is_string() ? image->get<std::string>() : std::string();
}

std::string versionOfImage(std::string_view image) {
    if (image.starts_with(constants::VarnelImagePrefix)) {
        image.remove_prefix(constants::VarnelImagePrefix.size());
    }
    return std::string(image);
}

std::chrono::seconds terminationPause(const Object& deployment) {
    const Object* grace = lookup(deployment, {"spec", "template", "spec", "terminationGracePeriodSeconds"});
    long seconds = grace && grace->is_number_integer() && grace->get<long>() > 0 ? grace->get<long>() : 0;
    return std::chrono::seconds(seconds + 30);
}

std::optional<std::size_t> parseChoice(std::string_view line, std::size_t count) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
        line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.remove_suffix(1);
    }
    long long n = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (line.empty() || ec != std::errc() || end != line.data() + line.size() || n < 1 ||
        static_cast<unsigned long long>(n) > count) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

} // namespace pelornctl::cmd
