// The environment of a local-cluster command run by these tests: every home and kubeconfig in the
// test's folder, no profile or settings folder from outside.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace addons_e2e {

inline std::map<std::string, std::optional<std::string>> cliEnv(const std::filesystem::path& home) {
    return {{"HOME", home.string()},
            {"USERPROFILE", home.string()},
            {"KUBECONFIG", (home / "kubeconfig").string()},
            {"TESSMOOR_HOME", std::nullopt},
            {"TESSMOOR_PROFILE", std::nullopt}};
}

inline const std::string cli = std::string(PELORN_BINARY_DIR) + "/tessmoor-cli";

} // namespace addons_e2e
