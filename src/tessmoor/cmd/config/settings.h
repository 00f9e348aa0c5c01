// The settings a user may set on the local cluster: each row's setter, checks and follow-up actions, and
// Set, which checks a value, stores it in the settings file and runs the follow-ups.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "tessmoor/cmd/config/machine.h"
#include "tessmoor/config/config.h"

namespace tessmoor::cmd::config {

using tessmoor::config::TessmoorConfig;

// A check or follow-up action of one setting, given (name, value).
using setFn = std::function<lib::errors::Status(std::string_view, std::string_view)>;
using setterFn = std::function<lib::errors::Status(TessmoorConfig&, std::string_view, std::string_view)>;

struct Setting {
    std::string name;
    setterFn set;
    std::vector<setFn> validations;
    std::vector<setFn> callbacks;
};

// The table, in the order help lists it. The add-on rows act through MACHINE.
std::vector<Setting> settings(const Machine& machine);

lib::errors::Result<Setting> findSetting(std::span<const Setting> table, std::string_view name);
// Every function in order, also after a failure; the failures as one "[m1 m2]" error.
lib::errors::Status run(std::string_view name, std::string_view value, std::span<const setFn> functions);

// Checks, reads the file, stores, runs the callbacks, then writes the file.
lib::errors::Status Set(std::string_view name, std::string_view value, const Machine& machine);

lib::errors::Status SetString(TessmoorConfig& m, std::string_view name, std::string_view value);
lib::errors::Status SetInt(TessmoorConfig& m, std::string_view name, std::string_view value);
lib::errors::Status SetBool(TessmoorConfig& m, std::string_view name, std::string_view value);

lib::errors::Status IsValidDriver(std::string_view name, std::string_view value);
lib::errors::Status IsPositive(std::string_view name, std::string_view value);
lib::errors::Status IsValidDiskSize(std::string_view name, std::string_view value);
lib::errors::Status IsValidCIDR(std::string_view name, std::string_view value);
lib::errors::Status IsValidPath(std::string_view name, std::string_view value);
lib::errors::Status IsValidURL(std::string_view name, std::string_view value);
lib::errors::Status RequiresRestartMsg(std::string_view name, std::string_view value);

lib::errors::Status EnableOrDisableAddon(const Machine& machine, std::string_view name,
                                         std::string_view value);
lib::errors::Status EnableOrDisableDefaultStorageClass(const Machine& machine, std::string_view name,
                                                       std::string_view value);
lib::errors::Status transferAddon(const Machine& machine, std::string_view addon, std::string_view driver);
lib::errors::Status deleteAddon(const Machine& machine, std::string_view addon, std::string_view driver);

// The whole map to the settings file, replacing it (mode 0666 less the umask).
lib::errors::Status WriteConfig(const TessmoorConfig& m);
// Four-blank indent, keys in byte order, integral numbers without a fraction, no final line break.
std::string encode(const TessmoorConfig& m);

} // namespace tessmoor::cmd::config
