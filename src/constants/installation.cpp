/*
 * Finds a setting by name in a compiled-in table; only a name found there is looked up in the
 * environment.
 */
#include "constants/installation.h"

#include <cstdlib>

namespace pelornctl::constants {

namespace {

struct Row {
    std::string_view name;
    std::string_view value;
};

constexpr Row defaults[] = {
#include "constants/installation_defaults.inc"
};

} // namespace

std::string installationSetting(std::string_view name) {
    for (const auto& row : defaults) {
        if (row.name == name) {
            // The copy supplies the terminating null that getenv needs and a string_view need not
            // have.
            const char* env = std::getenv(std::string(name).c_str());
            if (env != nullptr && *env != '\0') {
                return env;
            }
            return std::string(row.value);
        }
    }
    return {};
}

} // namespace pelornctl::constants
