// ProjectConfig: the tool's handle on one project cluster. It holds the context chosen in the user's
// kubeconfig (~/.kube/config), the Kubernetes client built for it, and the few facts a command carries from
// step to step. Around it: the kubeconfig read and write, and the project configuration kept in the config
// map "pelorn-project-conf". A command starts from an empty record and calls SetContext first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig.h"
#include "project/status.h"

namespace pelornctl::project {

// The project configuration: the value under the key "project" of the config map, a JSON object.
using ProjectConfiguration = nlohmann::ordered_json;

inline constexpr std::string_view ProjectConfigMap = "pelorn-project-conf";
inline constexpr std::string_view ProjectStatusConfigMap = "pelorn-project-status";

struct ProjectConfig {
    std::optional<lib::kube::Client> ClientSet; // built by SetContext
    std::string ManifestPath;
    std::string BuildVersion;
    std::string Domain;
    std::string AdminPassword;
    std::string CurrentContext;

    // Reads the kubeconfig, takes the tool's context (see GetPelornContext) and builds the client.
    // Errors: "error getting kubectl context: <cause>", "error getting pelorn context: <cause>",
    // "Kube Clientset Error: <cause>".
    lib::errors::Status SetContext();
    // A new password when GENERATE, else the stored setting "password" (empty when absent); stores it as
    // the setting. Errors: an unreadable settings file; "Error Saving Password: <cause>", which the caller
    // prints on standard output with a blank and a line break before it ends with status 1.
    lib::errors::Result<std::string> SetPassword(bool generate);
    // Domain becomes the public host name of ADDRESS (util::FetchDomain); empty when that fails.
    lib::errors::Status SetDomain(std::string_view address);
    // ManifestPath "pkg/manifests/v0.12", BuildVersion "2".
    void GetManifestPath();

    // The decoded project configuration; an empty or missing text gives an empty object.
    lib::errors::Result<ProjectConfiguration> GetPelornProjectConfData() const;
    // Writes CONFIGURATION as compact JSON under "project"; the config map's other keys stay.
    lib::errors::Status UpdatePelornProjectConfData(const ProjectConfiguration& configuration) const;
    // Puts ADDRESS first among the gateway's external addresses and the entry {"ssl": null} under Domain in
    // its domains, writes the configuration back and prints the console banner. A failure to read, decode
    // or update the configuration, or a gateway without external addresses, is returned before anything
    // is printed.
    lib::errors::Status CheckAndReplaceIP(std::string_view address) const;
    // The rewrite of CheckAndReplaceIP without the banner.
    lib::errors::Status replaceGatewayAddress(std::string_view address) const;

    // ---- the platform's status and the readiness waits (status.cpp) ----
    // Whether the status config map exists, which marks an installed platform: false for a 404 answer; an
    // error for any other refusal and when the server cannot be reached.
    lib::errors::Result<bool> IsProjectStatusExists() const;
    // The data of the status config map.
    lib::errors::Result<std::map<std::string, std::string>> GetPelornProjectStatusMap() const;
    // Returns once the status under KEY ("init" or "sync") is final. An error state, an error on the watch or
    // its end logs "watch err: <error>" and "Retrying" and opens a new watch; a watch that cannot be opened
    // prints "watch project status: <error>" and is opened again.
    lib::errors::Status WatchProjectStatus(std::string_view key, std::string_view expected,
                                           const WaitOptions& options = {}) const;
    lib::errors::Status RetryWatchProjectStatus(std::string_view key, std::string_view expected,
                                                const WaitOptions& options = {}) const;
    // Returns once the namespace "pelorn" has its service account "default": prints "service created" and
    // pauses for options.settle. Errors on the watch are logged and reading goes on; an ended stream is
    // opened again.
    lib::errors::Status WatchServiceAccount(const WaitOptions& options = {}) const;
    // Returns once the deployment "kube-dns" of "kube-system" reports exactly one available replica.
    lib::errors::Status WatchKubeDeployment(const WaitOptions& options = {}) const;

    // The client, or an error when SetContext has not succeeded.
    lib::errors::Result<lib::kube::Client> client() const;

private:
    struct Stored {
        lib::kube::Client client;
        lib::kube::Object configMap;
    };
    // The config map of the project configuration, as read now.
    lib::errors::Result<Stored> readStored() const;
};

// The context the tool works in: the setting "currentContext", else (after the warning "Context not
// present, using kubectl context") the kubeconfig's current context.
lib::errors::Result<std::string> GetPelornContext(const lib::kube::Kubeconfig& kubeconfig);

// The file "config" in the folder ".kube" of the home folder.
std::string kubeConfigFile();
// Errors: "Kube Config Error: <cause>" (reading), "Kube Marshall Error: <cause>" (decoding).
lib::errors::Result<lib::kube::Kubeconfig> GetKubeConfig();
// Writes the whole file (mode 0600; the folder is not created). Error: "error while writing to kube config
// file: <cause>".
lib::errors::Status SetKubeConfig(const lib::kube::Kubeconfig& kubeconfig);

} // namespace pelornctl::project
