// The tunnel client's self-update: asks the update service whether a newer client exists, at start and
// every interval until one is offered; an automatic offer is downloaded beside the program, checked by
// SHA-256 and by an RSA signature under the built-in key, and only then renamed over the program. The
// outcome reaches the user through the state's update status.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/errors/error.h"
#include "lib/http/client.h"
#include "lib/sync/clock.h"
#include "oskal/client/contracts.h"

namespace oskal::update {

using lib::errors::Result;
using lib::errors::Status;

inline constexpr std::chrono::hours updateCheckInterval{6};
inline constexpr std::uint64_t MaxDownload = 256ull * 1024 * 1024;

struct CheckParams {
    std::string appId;
    std::string version;
    std::string userId; // the SHA-256 of the token in hex, never the token
};

struct Offer {
    std::string initiative; // "auto", "manual" or anything else
    std::string url;
    std::string sha256;    // hex
    std::string signature; // base64 RSA PKCS#1 v1.5 SHA-256 signature of the file
};

struct ApplyResult {
    Status error;   // the update failed
    Status recover; // the previous program could not be put back
};

// The self-updater: the checks and the replacing of TARGET.
class Updater {
public:
    // KEY is a PEM "PUBLIC KEY" holding an RSA key; anything else is refused.
    static Result<Updater> create(const std::string& keyPem, std::filesystem::path target,
                                  lib::http::Options http = {});

    // No offer is nothing; any reply other than 204 and a well-formed 200 is an error.
    Result<std::optional<Offer>> check(const std::string& checkUrl, const CheckParams& params) const;
    // Whether TARGET may be replaced: a regular file in a folder we can write.
    Status mayReplace() const;
    ApplyResult apply(const Offer& offer) const;

private:
    Updater(std::shared_ptr<void> key, std::filesystem::path target, lib::http::Options http)
        : key_(std::move(key)), target_(std::move(target)), http_(std::move(http)) {}
    Status verify(const std::filesystem::path& file, const Offer& offer) const;

    std::shared_ptr<void> key_; // EVP_PKEY
    std::filesystem::path target_;
    lib::http::Options http_;
};

struct AutoUpdateOptions {
    std::string keyPem;
    std::string appId;
    std::string version;
    std::string serviceUrl; // "/1/Updates" below it
    std::filesystem::path target;
    lib::http::Options http;
    lib::sync::Clock* clock = &lib::sync::systemClock();
    std::chrono::nanoseconds interval = updateCheckInterval;
    // Replaces the updater's own check when set.
    std::function<Status()> mayReplace;
};

// The update task: returns when no further check is wanted or STOP is requested.
void autoUpdate(client::State& state, const std::string& token, const AutoUpdateOptions& options,
                std::stop_token stop = {});
// One check; true when another is wanted later.
bool checkUpdate(client::State& state, const Updater& updater, const CheckParams& params,
                 const AutoUpdateOptions& options);
void applyUpdate(client::State& state, const Updater& updater, const Offer& offer);

// The build's signing key (PEM) and application id.
std::string builtInSigningKey();
std::string builtInAppId();

// The hex SHA-256 of TEXT.
std::string sha256Hex(std::string_view text);

} // namespace oskal::update
