/*
 * Maintains the local cluster's entries in a kubeconfig file and tells which address they point
 * at. Operations read the whole file into an object and look up or change entries there; changes
 * go back through one writer, which also sees to the folder and its ownership. Setup names the
 * entries after the cluster name it is given, while the address functions look for the machine
 * name from the registry, so the two must agree for an update to find what setup wrote.
 */
#include "tessmoor/kubeconfig/kubeconfig.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/stat.h>

#include <filesystem>

#include "lib/files/mkdir.h"
#include "lib/files/read.h"
#include "lib/log/vlog.h"
#include "lib/net/address.h"
#include "lib/text/quote.h"
#include "tessmoor/cmd/util/chown.h"
#include "tessmoor/config/config.h"
#include "tessmoor/util/downloader.h"

namespace tessmoor::kubeconfig {

using lib::errors::fail;
using lib::errors::wrapped;
using lib::kube::Kubeconfig;
using lib::kube::Section;
using nlohmann::ordered_json;

namespace {

// Accepts IPv4 and IPv6 text alike. The copy supplies the terminating null inet_pton needs, and 16
// bytes hold the longer of the two binary forms.
bool isIP(std::string_view text) {
    std::string s(text);
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<std::string> asIP(std::string_view text) {
    if (isIP(text)) {
        return std::string(text);
    }
    return std::nullopt;
}

// The host part of an address "scheme://host[:port]/...", as the URL names it ("" without one).
std::string urlHost(std::string_view url) {
    auto authority = url.find("//");
    auto colon = url.find(':');
    // The first colon must stand right before the slashes, so h:80//x gives no host.
    if (authority == std::string_view::npos || colon == std::string_view::npos || authority != colon + 1) {
        return {};
    }
    std::string_view rest = url.substr(authority + 2);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last @ ends the user information: u:p@h:8443 leaves h:8443, with the port still on it.
    auto at = rest.rfind('@');
    return std::string(at == std::string_view::npos ? rest : rest.substr(at + 1));
}

} // namespace

void KubeConfigSetup::SetKubeConfigFile(std::string path) {
    // Swaps in a new immutable string atomically, so a concurrent reader gets the old path or the
    // new one, whole.
    kubeConfigFile_.store(std::make_shared<const std::string>(std::move(path)));
}

std::string KubeConfigSetup::GetKubeConfigFile() const {
    auto p = kubeConfigFile_.load();
    return p ? *p : std::string();
}

Status SetupKubeConfig(const KubeConfigSetup& cfg) {
    lib::vlog::infof("Using kubeconfig:  {}", cfg.GetKubeConfigFile());
    auto config = ReadConfigOrNew(cfg.GetKubeConfigFile());
    // A file that can't be read or decoded stops the setup before anything is written.
    if (!config) {
        return std::unexpected(config.error());
    }
    // Each entry is replaced whole: nothing of an older entry of that name survives.
    config->upsert(Section::Clusters, cfg.ClusterName) = ordered_json{
        {"certificate-authority", cfg.CertificateAuthority}, {"server", cfg.ClusterServerAddress}};
    config->upsert(Section::Users, cfg.ClusterName) =
        ordered_json{{"client-certificate", cfg.ClientCertificate}, {"client-key", cfg.ClientKey}};
    config->upsert(Section::Contexts, cfg.ClusterName) =
        ordered_json{{"cluster", cfg.ClusterName}, {"user", cfg.ClusterName}};
    if (!cfg.KeepContext) {
        config->setCurrentContext(cfg.ClusterName);
    }
    return WriteConfig(&*config, cfg.GetKubeConfigFile());
}

Result<Kubeconfig> ReadConfigOrNew(const std::string& filename) {
    auto data = lib::files::readFile(filename);
    if (!data) {
        // Only a missing file counts as empty. Other read failures are returned, so a file that
        // exists but can't be read isn't replaced by an empty configuration.
        if (data.error().code() == ENOENT) {
            return Kubeconfig();
        }
        return wrapped("Error reading file " + lib::text::quote(filename), data.error());
    }
    auto config = decode(*data);
    if (!config) {
        return fail("could not read config: {}", config.error().message());
    }
    return config;
}

Result<Kubeconfig> decode(std::string_view data) {
    if (data.empty()) {
        return Kubeconfig();
    }
    auto config = Kubeconfig::decode(data);
    if (!config) {
        return wrapped("Error decoding config from data", config.error());
    }
    return config;
}

Status WriteConfig(const Kubeconfig* config, const std::string& filename) {
    if (config == nullptr) {
        std::string text = "could not write to '" + filename + "': config can't be nil";
        lib::vlog::error(text);
        return fail("{}", text);
    }
    // A bare file name has no parent part, so no folder is checked or made for it.
    const std::string dir = std::filesystem::path(filename).parent_path().string();
    if (!dir.empty()) {
        struct stat st {};
        // Only a missing folder is made here; other stat failures are left to show up in the write
        // below.
        if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
            if (auto ok = lib::files::makeDirs(dir, 0755); !ok) {
                return wrapped("Error creating directory: " + dir, ok.error());
            }
        }
    }
    if (auto ok = lib::kube::writeKubeconfig(filename, *config); !ok) {
        return wrapped("Error writing file " + filename, ok.error());
    }
    if (auto ok = cmd::util::MaybeChownDirRecursiveToTessmoorUser(dir); !ok) {
        return wrapped("Error recursively changing ownership for dir: " + dir, ok.error());
    }
    return {};
}

Result<std::optional<std::string>> getIPFromKubeConfig(const std::string& filename) {
    auto config = ReadConfigOrNew(filename);
    if (!config) {
        return wrapped("Error getting kubeconfig status", config.error());
    }
    const ordered_json* cluster = config->find(Section::Clusters, config::GetMachineName());
    if (cluster == nullptr) {
        return fail("Kubeconfig does not have a record of the machine cluster");
    }
    std::string server = cluster->value("server", std::string());
    // Without a scheme the whole text must be an address, so one with a port after it gives none.
    if (!util::urlScheme(server)) {
        return asIP(server);
    }
    std::string host = urlHost(server);
    auto split = lib::net::splitHostPort(host);
    // When no host and port can be split off, the whole host part is tried as an address.
    if (!split) {
        return asIP(host);
    }
    return asIP(split->host);
}

Result<bool> GetKubeConfigStatus(std::string_view ip, const std::string& filename) {
    if (ip.empty()) {
        return fail("Error, empty ip passed");
    }
    auto kip = getIPFromKubeConfig(filename);
    if (!kip) {
        return std::unexpected(kip.error());
    }
    const std::optional<std::string>& address = *kip;
    // A server naming a host has no address to compare, so it counts as a mismatch and an update
    // overwrites it.
    return address.has_value() && lib::net::sameHost(address.value(), ip);
}

// A missing file or entry ends in an error from the check, so an update changes an existing entry
// but doesn't create one.
Result<bool> UpdateKubeconfigIP(std::string_view ip, const std::string& filename) {
    auto same = GetKubeConfigStatus(ip, filename);
    if (!same) {
        return same;
    }
    if (*same) {
        return false;
    }
    // The check gives only a yes or no, so the file is read again to get an object to change.
    auto config = ReadConfigOrNew(filename);
    if (!config) {
        return wrapped("Error getting kubeconfig status", config.error());
    }
    // The pointer leads into config, so setting the server through it changes what is written
    // below, and the entry's other fields stay as they were.
    ordered_json* cluster = config->find(Section::Clusters, config::GetMachineName());
    if (cluster == nullptr) {
        return fail("Kubeconfig does not have a record of the machine cluster");
    }
    (*cluster)["server"] = "https://" + lib::net::joinHostPort(ip, 8443);
    if (auto ok = WriteConfig(&*config, filename); !ok) {
        return std::unexpected(ok.error());
    }
    return true;
}

} // namespace tessmoor::kubeconfig
