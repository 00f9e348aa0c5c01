// The user's home folder, looked up the same way on every system: HOME, then HOMEDRIVE+HOMEPATH, then
// USERPROFILE, each only when set and naming an existing path; else HOME as it is (possibly empty).
#pragma once

#include <string>

namespace pelornctl::homedir {

std::string HomeDir();

} // namespace pelornctl::homedir
