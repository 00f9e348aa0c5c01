/*
 * Computes the local cluster's paths and download addresses from the environment. One shared set
 * of values is filled on first use and refilled by init, and the accessors that return references
 * point into it. The settings folder, the paths built on it and the daemon download prefix are
 * worked out on each call instead.
 */
#include "tessmoor/constants/constants.h"

#include <cstdlib>

#include "constants/installation.h"
#include "lib/http/client.h"
#include "lib/text/path.h"
#include "tessmoor/version/version.h"
#include "util/homedir/homedir.h"

namespace tessmoor::constants {

using lib::text::joinPath;

namespace {

// PATH on the storage endpoint, joined with one slash as the other service addresses are.
std::string storageURL(std::string_view path) {
    return lib::http::joinURL(pelornctl::constants::installationSetting("PELORNCTL_STORAGE_URL"), path);
}

struct Values {
    std::string defaultTmoorpath, kubeconfigPath, isoUrl, isoShaUrl, configFilePath, configFile, mountDir;
};

// With /srv/x in the variable the result is /srv/x/.tmoorpelorn, while /srv/x/.tmoorpelorn comes
// back unchanged, so the name isn't added twice.
std::string resolve(const std::string& defaultPath) {
    const char* env = std::getenv("TESSMOOR_HOME");
    if (env == nullptr || *env == '\0') {
        return defaultPath;
    }
    if (lib::text::baseName(env) == ".tmoorpelorn") {
        return env;
    }
    return joinPath({env, ".tmoorpelorn"});
}

Values compute() {
    Values v;
    const std::string home = pelornctl::homedir::HomeDir();
    v.defaultTmoorpath = joinPath({home, ".tmoorpelorn"});
    v.kubeconfigPath = joinPath({home, ".kube", "config"}, '/');
    v.isoUrl = storageURL(version::GetIsoPath() + "/tessmoor-" + version::GetIsoVersion() + ".iso");
    v.isoShaUrl = v.isoUrl + ".sha256";
    // The settings file follows TESSMOOR_HOME as it is at this moment; a later change needs
    // another init to reach it.
    const std::string base = resolve(v.defaultTmoorpath);
    v.configFilePath = joinPath(base, {"config"});
    v.configFile = joinPath(base, {"config", "config.json"});
    v.mountDir = home;
    return v;
}

Values& values() {
    static Values v = compute();
    return v;
}

} // namespace

void init() {
    // Assigns into the same object, so references handed out earlier stay valid but show the new
    // text.
    values() = compute();
}

const std::string& DefaultTmoorpath() {
    return values().defaultTmoorpath;
}
const std::string& KubeconfigPath() {
    return values().kubeconfigPath;
}
const std::string& DefaultIsoUrl() {
    return values().isoUrl;
}
const std::string& DefaultIsoShaUrl() {
    return values().isoShaUrl;
}
const std::string& ConfigFilePath() {
    return values().configFilePath;
}
const std::string& ConfigFile() {
    return values().configFile;
}
const std::string& DefaultMountDir() {
    return values().mountDir;
}

std::string StellandDownloadURLPrefix() {
    return storageURL("/tessmoor/k8sReleases/");
}

std::string GetTmoorpath() {
    // Only the override is read anew; the default still rests on the home folder seen when the
    // values were last computed.
    return resolve(DefaultTmoorpath());
}

std::vector<std::string> localClusterFolders() {
    // Parents come before the folders inside them, so they can be created in this order one level
    // at a time.
    return {GetTmoorpath(),
            MakeTmoorPath({"certs"}),
            MakeTmoorPath({"machines"}),
            MakeTmoorPath({"cache"}),
            MakeTmoorPath({"cache", "iso"}),
            MakeTmoorPath({"cache", "stelland"}),
            MakeTmoorPath({"config"}),
            MakeTmoorPath({"addons"}),
            MakeTmoorPath({"logs"})};
}

std::string MakeTmoorPath(std::initializer_list<std::string_view> parts) {
    return joinPath(GetTmoorpath(), parts);
}

} // namespace tessmoor::constants
