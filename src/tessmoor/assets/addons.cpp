/*
 * Turns a fixed table of manifests and a folder of user files into assets ready to be copied.
 * Addons builds a map from the table with a fresh stream for each manifest, and IsEnabled lets a
 * setting of the same name overrule the table's default. The user's files take a separate path:
 * AddTessmoorAddonsDirToAssets walks the folder and appends to the caller's list without asking
 * for any setting.
 */
#include "tessmoor/assets/addons.h"

#include <algorithm>
#include <filesystem>

#include "lib/cli/value.h"
#include "lib/log/vlog.h"
#include "lib/text/path.h"
#include "tessmoor/config/config.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/util/files.h"

namespace tessmoor::assets {
namespace {

namespace fs = std::filesystem;

struct AddonRow {
    // The views point at the string literals in the table, which live as long as the program; text
    // built at run time would leave them dangling.
    std::string_view name;
    bool enabled;
    std::vector<std::string_view> files;
};

const std::vector<AddonRow>& addonTable() {
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const std::vector<AddonRow> rows = {
        {"addon-manager", true, {"deploy/addons/addon-manager.yaml"}},
        {"dashboard",
         true,
         {"deploy/addons/dashboard/dashboard-rc.yaml", "deploy/addons/dashboard/dashboard-svc.yaml"}},
        {"default-storageclass", true, {"deploy/addons/storageclass/storageclass.yaml"}},
        {"kube-dns",
         true,
         {"deploy/addons/kube-dns/kube-dns-controller.yaml", "deploy/addons/kube-dns/kube-dns-cm.yaml",
          "deploy/addons/kube-dns/kube-dns-svc.yaml"}},
        {"heapster",
         false,
         {"deploy/addons/heapster/influxGrafana-rc.yaml", "deploy/addons/heapster/grafana-svc.yaml",
          "deploy/addons/heapster/influxdb-svc.yaml", "deploy/addons/heapster/heapster-rc.yaml",
          "deploy/addons/heapster/heapster-svc.yaml"}},
        {"ingress",
         false,
         {"deploy/addons/ingress/ingress-configmap.yaml", "deploy/addons/ingress/ingress-rc.yaml",
          "deploy/addons/ingress/ingress-svc.yaml"}},
        {"registry",
         false,
         {"deploy/addons/registry/registry-rc.yaml", "deploy/addons/registry/registry-svc.yaml"}},
        {"registry-creds", false, {"deploy/addons/registry-creds/registry-creds-rc.yaml"}},
    };
    return rows;
}

// Looks at PATH twice. The first check follows links, so a link to a file becomes an asset and a
// link to a folder gives none. The second looks at the link itself, so the walk enters real
// folders only and a circle of links cannot trap it.
void visit(const fs::path& path, Files& files) {
    auto isDir = util::IsDirectory(path.string());
    if (!isDir) {
        lib::vlog::info("Error encountered while walking .tessmoor/addons:  " + isDir.error().message());
    } else if (!*isDir) {
        auto asset = NewFileAsset(path.string(), std::string(AddonsTargetDir),
                                  lib::text::baseName(path.string()), std::string(AddonPermissions));
        if (asset) {
            files.push_back(std::make_unique<FileAsset>(std::move(*asset)));
        }
    }
    std::error_code ec;
    // Links are not followed into folders.
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory) {
        return;
    }
    // A directory_iterator promises no order, so the entries are gathered and sorted by name
    // before the first is visited.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) {
        return;
    }
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    for (const auto& entry : entries) {
        visit(entry, files);
    }
}

} // namespace

Addon NewAddon(std::vector<MemoryAsset> assets, bool enabled, std::string addonName) {
    return Addon{std::move(assets), enabled, std::move(addonName)};
}

std::map<std::string, Addon> Addons() {
    std::map<std::string, Addon> addons;
    for (const auto& row : addonTable()) {
        std::vector<MemoryAsset> assets;
        for (std::string_view file : row.files) {
            // The addon-manager manifest alone goes to the folder customary for the kubelet's
            // static pods; the other rows share AddonsTargetDir.
            std::string dir =
                row.name == "addon-manager" ? "/etc/kubernetes/manifests/" : std::string(AddonsTargetDir);
            assets.push_back(NewMemoryAsset(std::string(file), dir, lib::text::baseName(file, '/'),
                                            std::string(AddonPermissions)));
        }
        // The map would keep the first of two rows with the same name, so names in the table must
        // differ.
        addons.emplace(std::string(row.name),
                       NewAddon(std::move(assets), row.enabled, std::string(row.name)));
    }
    return addons;
}

lib::errors::Result<bool> IsEnabled(const Addon& addon) {
    auto value = config::Get(addon.addonName);
    if (!value) {
        return addon.enabled;
    }
    return lib::cli::parseBool(*value);
}

void AddTessmoorAddonsDirToAssets(Files& files) {
    visit(fs::path(constants::MakeTmoorPath({"addons"})), files);
}

} // namespace tessmoor::assets
