/*
 * Joins fixed names onto the home folder; ConfigFile builds on DefaultPelornpath, so the settings
 * file moves with that folder.
 */
#include "constants/constants.h"

#include "lib/text/path.h"
#include "util/homedir/homedir.h"

namespace pelornctl::constants {

using lib::text::joinPath;

std::string DefaultPelornpath() {
    return joinPath({homedir::HomeDir(), ".pelorn"});
}
std::string ConfigFile() {
    return joinPath({DefaultPelornpath(), "config", "config.json"});
}
std::string DefaultSSHpath() {
    return joinPath({homedir::HomeDir(), ".ssh"});
}
std::string KubePath() {
    return joinPath({homedir::HomeDir(), ".kube"});
}

} // namespace pelornctl::constants
