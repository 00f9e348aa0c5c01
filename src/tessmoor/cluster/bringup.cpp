/*
 * Gathers what the cluster needs into a list of files, copies the list to where the cluster runs,
 * and starts the daemon there. UpdateCluster() and SetupCerts() build their lists completely
 * before handing them to copyAll(), so an error while collecting copies nothing. The driver's name
 * decides between a local copy and SSH. StartCluster() copies nothing itself and relies on the
 * other two having put the daemon and certificates in place.
 */
#include "tessmoor/cluster/bringup.h"

#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "constants/installation.h"
#include "lib/http/download.h"
#include "lib/log/vlog.h"
#include "lib/net/address.h"
#include "lib/text/escape.h"
#include "lib/text/path.h"
#include "lib/text/quote.h"
#include "tessmoor/assets/addons.h"
#include "tessmoor/cluster/certs.h"
#include "tessmoor/cluster/commands.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/sshutil/sshutil.h"
#include "tessmoor/util/downloader.h"
#include "tessmoor/util/stelland_url.h"

namespace tessmoor::cluster {
namespace {

using lib::errors::Result;
using lib::errors::Status;
using FilePtr = std::unique_ptr<assets::CopyableFile>;

// The built-in daemon and a fetched one share this folder, name and mode, so changing the version
// changes the contents at the same target path.
constexpr std::string_view DaemonDir = "/usr/local/bin";
constexpr std::string_view DaemonName = "stelland";
constexpr std::string_view DaemonPermissions = "0777";
constexpr std::string_view CertsTargetDir = "/var/lib/stelland/certs/";

// Wraps a file on this machine as the daemon to be copied. The download and file: branches both
// end here, so they differ only in the path they pass.
Result<FilePtr> daemonFile(const std::string& path) {
    auto asset = assets::NewFileAsset(path, std::string(DaemonDir), std::string(DaemonName),
                                      std::string(DaemonPermissions));
    if (!asset) {
        return std::unexpected(asset.error());
    }
    return std::make_unique<assets::FileAsset>(std::move(*asset));
}

// Each file copied on this machine (driver "none") or over one SSH connection into the VM; the first
// failure ends the copy.
Status copyAll(lib::machine::Driver& d, assets::Files& files) {
    // With no VM there is nothing to connect to, so this branch must come before the SSH client is
    // made.
    if (d.DriverName() == "none") {
        for (auto& f : files) {
            if (auto copied = assets::CopyFileLocal(*f); !copied) {
                return copied;
            }
        }
        return {};
    }
    auto client = sshutil::NewSSHClient(d);
    if (!client) {
        return lib::errors::wrapped("Error creating new ssh client", client.error());
    }
    // The files go out in list order, and those after a failed one are not tried.
    for (auto& f : files) {
        if (auto copied = sshutil::TransferFile(*f, *client); !copied) {
            return copied;
        }
    }
    return {};
}

} // namespace

std::string stellandCacher::getStellandCacheFilepath() const {
    // The version may itself be a whole URL. Escaping turns its slashes into %2F, so the result
    // stays one file name in the cache folder and different versions get different names.
    std::string name = lib::text::percentEscape("stelland-" + k8sConf.KubernetesVersion, {}, true);
    return constants::MakeTmoorPath({"cache", "stelland", name});
}

bool stellandCacher::isStellandCached() const {
    std::error_code ec;
    auto status = std::filesystem::status(getStellandCacheFilepath(), ec);
    // Only a path known to be missing counts as not cached. If the lookup fails in another way, no
    // download is tried and the trouble surfaces when the file is opened as an asset. The contents
    // are not examined.
    return status.type() != std::filesystem::file_type::not_found;
}

Status stellandCacher::downloadAndCacheStelland(std::ostream& out) const {
    auto url = util::GetStellandDownloadURL(k8sConf.KubernetesVersion,
                                            std::string(constants::StellandLinuxFilename));
    if (!url) {
        return lib::errors::wrapped("Error getting stelland download url", url.error());
    }
    out << "Downloading stelland binary\n";
    lib::http::DownloadOptions options;
    options.caFile = pelornctl::constants::caFile();
    // isatty() asks about standard output's descriptor, which says something about the stream only
    // when it is std::cout itself; hence the comparison by address. A string stream gets the
    // message but no progress bar.
    if (&out == &std::cout && ::isatty(STDOUT_FILENO) == 1) {
        options.progress = &out;
    }
    return lib::http::downloadFile(*url, getStellandCacheFilepath(), options);
}

Result<FilePtr> stellandCacher::fetchStellandFromURI(std::ostream& out) const {
    auto scheme = util::urlScheme(k8sConf.KubernetesVersion);
    if (!scheme) {
        return lib::errors::wrapped("Error parsing --kubernetes-version url", scheme.error());
    }
    // Just the scheme "file" is read in place; everything else that parses goes through the cache
    // and, if needed, a download.
    if (*scheme == "file") {
        return genStellandFileFromFile();
    }
    return genStellandFileFromURL(out);
}

Result<FilePtr> stellandCacher::genStellandFileFromURL(std::ostream& out) const {
    if (!isStellandCached()) {
        if (auto downloaded = downloadAndCacheStelland(out); !downloaded) {
            return lib::errors::wrapped("Error attempting to download and cache stelland",
                                        downloaded.error());
        }
    }
    // Opened from the cache path in either case, so a fresh download and an earlier one are
    // handled alike.
    auto file = daemonFile(getStellandCacheFilepath());
    if (!file) {
        return lib::errors::wrapped("Error creating stelland asset from url", file.error());
    }
    return file;
}

Result<FilePtr> stellandCacher::genStellandFileFromFile() const {
    std::string path = k8sConf.KubernetesVersion;
    if (path.starts_with("file://")) {
        path.erase(0, 7);
    }
    std::replace(path.begin(), path.end(), '/', lib::text::pathSeparator);
    auto file = daemonFile(path);
    if (!file) {
        return lib::errors::wrapped("Error creating stelland asset from file", file.error());
    }
    return file;
}

Status UpdateCluster(lib::machine::Driver& d, const KubernetesConfig& config, std::ostream& out) {
    assets::Files files;
    // The match is on the exact text of the version. The built-in daemon comes from memory and
    // needs neither network nor cache.
    if (config.KubernetesVersion == constants::DefaultKubernetesVersion) {
        files.push_back(std::make_unique<assets::MemoryAsset>(
            assets::NewMemoryAsset("out/stelland", std::string(DaemonDir), std::string(DaemonName),
                                   std::string(DaemonPermissions))));
    } else {
        auto daemon = stellandCacher{config}.fetchStellandFromURI(out);
        if (!daemon) {
            return lib::errors::wrapped("Error updating stelland from uri", daemon.error());
        }
        files.push_back(std::move(*daemon));
    }
    // The user's files are queued ahead of the built-in add-ons. In a local copy, where the target
    // is removed and rewritten, a built-in file with the same target path therefore replaces the
    // user's.
    assets::AddTessmoorAddonsDirToAssets(files);
    for (auto& [name, addon] : assets::Addons()) {
        auto enabled = assets::IsEnabled(addon);
        // Stops the whole update rather than skipping the add-on. A daemon downloaded by then
        // stays in the cache for the next attempt.
        if (!enabled) {
            return std::unexpected(enabled.error());
        }
        if (*enabled) {
            for (auto& asset : addon.Assets) {
                files.push_back(std::make_unique<assets::MemoryAsset>(std::move(asset)));
            }
        }
    }
    return copyAll(d, files);
}

Status SetupCerts(lib::machine::Driver& d, const std::string& apiServerName,
                  const std::string& clusterDnsDomain) {
    // The address is fetched and checked first because it goes into the certificate; a failure
    // here leaves the settings folder's certificates untouched.
    auto ip = d.GetIP();
    if (!ip) {
        return lib::errors::wrapped("Error getting ip from driver", ip.error());
    }
    lib::vlog::infof("Setting up certificates for IP: {}", *ip);
    // A certificate without the VM's address would be of no use to any client.
    if (!lib::net::isIPAddress(*ip)) {
        return lib::errors::fail("Error parsing ip from driver: {} is not an IP address",
                                 lib::text::quote(*ip));
    }
    auto path = [](std::string_view name) { return constants::MakeTmoorPath({name}); };
    if (auto made = GenerateCerts(path("ca.crt"), path("ca.key"), path("apiserver.crt"),
                                  path("apiserver.key"), *ip, apiServerName, clusterDnsDomain);
        !made) {
        return lib::errors::wrapped("Error generating certs", made.error());
    }
    assets::Files files;
    // Takes its names from the shared certs list, so a name added there is copied too and must
    // exist in the settings folder by now.
    for (std::string_view name : certs) {
        // Decided by the suffix alone: "ca.key" gets 0600 and "ca.crt" 0644. A private key under
        // another suffix would become readable by everyone.
        std::string permissions = name.ends_with(".key") ? "0600" : "0644";
        auto asset =
            assets::NewFileAsset(path(name), std::string(CertsTargetDir), std::string(name), permissions);
        if (!asset) {
            return std::unexpected(asset.error());
        }
        files.push_back(std::make_unique<assets::FileAsset>(std::move(*asset)));
    }
    return copyAll(d, files);
}

Status StartCluster(machine::API& api, const KubernetesConfig& kubernetesConfig) {
    // The machine is loaded before the script is built, so a missing VM is reported ahead of a
    // configuration error.
    auto h = CheckIfApiExistsAndLoad(api);
    if (!h) {
        return lib::errors::wrapped("Error checking that api exists and loading it", h.error());
    }
    auto script = GetStartCommand(kubernetesConfig);
    if (!script) {
        return lib::errors::wrapped("Error generating start command", script.error());
    }
    // Logged before it runs, so the log shows the script even when the command fails or hangs.
    lib::vlog::info(*script);
    auto out = RunCommand(*h, *script, true);
    if (!out) {
        return lib::errors::wrapped(fmt::format("Error running ssh command: {}", *script), out.error());
    }
    // On success the command's output goes only to the log; the caller learns just that it worked.
    lib::vlog::info(*out);
    return {};
}

} // namespace tessmoor::cluster
