/*
 * Ties each setting's name to a setter, validations and callbacks, and carries a change through
 * that table. Set finds the row, validates the value, reads the file, changes the settings in
 * memory, runs the callbacks and writes last, so a failure in an earlier step leaves the file
 * alone. Add-on rows reach the VM through the functions of the Machine passed in, with the driver
 * name choosing between local files and SSH. Writing turns whole floating-point numbers back into
 * integers and replaces the file with the full text.
 */
#include "tessmoor/cmd/config/settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iostream>

#include "lib/cli/value.h"
#include "lib/files/replace.h"
#include "lib/units/size.h"
#include "lib/url/url.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cmd::config {

using lib::errors::Error;
using lib::errors::fail;
using lib::errors::Result;
using lib::errors::Status;

namespace {

// 0666 less the file-creation mask, as a freshly created file would get.
unsigned creationMode() {
    // umask() tells the old mask only while setting a new one, so the mask is set to 0 and put
    // back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A mask of 0022, for example, gives 0644.
    return 0666U & ~static_cast<unsigned>(mask);
}

// A whole number held as a floating-point value (the reader's form) goes back out without a fraction.
TessmoorConfig integral(const TessmoorConfig& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The limit lies just below 2^63, about 9.223e18, so the cast to 64 bits cannot overflow;
        // infinities and NaN are ruled out first. Thus 4.0 becomes 4, while 2.5 stays as it is.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
        return v;
    }
    // Containers are copied and their values replaced one by one, so numbers at any depth are
    // converted and the caller's object is left unchanged.
    if (v.is_object() || v.is_array()) {
        TessmoorConfig out = v;
        for (auto& child : out) {
            child = integral(child);
        }
        return out;
    }
    return v;
}

// Takes one to three digits without a leading zero, apart from 0 itself. With a maximum of 32, "0"
// and "24" pass, while "024", "33" and an empty text fail. The length limit keeps n at 999 or
// less, so the sum cannot overflow.
bool validPrefix(std::string_view bits, int max) {
    if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits.front() == '0')) {
        return false;
    }
    int n = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + (c - '0');
    }
    return n <= max;
}

Result<long long> parseInteger(std::string_view value) {
    return lib::cli::parseInt(value, INT64_MIN, INT64_MAX);
}

} // namespace

// Because isAddon answers no, Set refuses an add-on row in its validation and does not get as far
// as the other functions.
Machine unavailableMachine() {
    auto none = [] { return Error("the local cluster's VM is not available in this build"); };
    return Machine{
        .isAddon = [](std::string_view) { return false; },
        .runningDriver = [none]() -> Result<std::string> { return std::unexpected(none()); },
        .transferLocal = [none](std::string_view) -> Status { return std::unexpected(none()); },
        .transferSSH = [none](std::string_view, std::string_view) -> Status {
            return std::unexpected(none());
        },
        .deleteLocal = [none](std::string_view) -> Status { return std::unexpected(none()); },
        .deleteSSH = [none](std::string_view, std::string_view) -> Status { return std::unexpected(none()); },
        .disableDefaultStorageClass = [none]() -> Status { return std::unexpected(none()); },
    };
}

std::vector<Setting> settings(const Machine& machine) {
    // The closures hold their own copy of the machine, so a row stays usable after the caller's
    // object is gone.
    const setFn isValidAddon = [machine](std::string_view name, std::string_view) -> Status {
        if (!machine.isAddon(name)) {
            return fail("Cannot enable/disable invalid addon {}", name);
        }
        return {};
    };
    const setFn addon = [machine](std::string_view name, std::string_view value) {
        return EnableOrDisableAddon(machine, name, value);
    };
    const setFn storageClass = [machine](std::string_view name, std::string_view value) {
        return EnableOrDisableDefaultStorageClass(machine, name, value);
    };
    const setFn restart = RequiresRestartMsg;
    // A list left out is empty, and run() succeeds at once on an empty list: kubernetes-version,
    // for one, takes any text.
    auto row = [](std::string name, setterFn set, std::vector<setFn> validations = {},
                  std::vector<setFn> callbacks = {}) {
        return Setting{std::move(name), std::move(set), std::move(validations), std::move(callbacks)};
    };
    // The order of rows is visible to users, since the help lists the fields in it.
    return {
        row("vm-driver", SetString, {IsValidDriver}, {restart}),
        row("v", SetInt, {IsPositive}),
        row("cpus", SetInt, {IsPositive}, {restart}),
        row("disk-size", SetString, {IsValidDiskSize}, {restart}),
        row("host-only-cidr", SetString, {IsValidCIDR}),
        row("memory", SetInt, {IsPositive}, {restart}),
        row("log_dir", SetString, {IsValidPath}),
        row("kubernetes-version", SetString),
        row("iso-url", SetString, {IsValidURL}),
        row("WantUpdateNotification", SetBool),
        row("ReminderWaitPeriodInHours", SetInt),
        row("WantReportError", SetBool),
        row("WantReportErrorPrompt", SetBool),
        row("WantKubectlDownloadMsg", SetBool),
        row("profile", SetString),
        row("dashboard", SetBool, {isValidAddon}, {addon}),
        row("addon-manager", SetBool, {isValidAddon}, {addon}),
        row("default-storageclass", SetBool, {isValidAddon}, {storageClass}),
        row("kube-dns", SetBool, {isValidAddon}, {addon}),
        row("heapster", SetBool, {isValidAddon}, {addon}),
        row("ingress", SetBool, {isValidAddon}, {addon}),
        row("registry", SetBool, {isValidAddon}, {addon}),
        row("registry-creds", SetBool, {isValidAddon}, {addon}),
        row("hyperv-virtual-switch", SetString),
        row("use-vendored-driver", SetBool),
    };
}

// The name must match exactly, including case. The row is returned as a copy, so it does not
// depend on the table's lifetime.
Result<Setting> findSetting(std::span<const Setting> table, std::string_view name) {
    auto it = std::find_if(table.begin(), table.end(), [&](const Setting& s) { return s.name == name; });
    if (it == table.end()) {
        return fail("Property name {} not found", name);
    }
    return *it;
}

// A failure does not stop the loop: the remaining functions still run, and the messages are
// gathered into one bracketed list, such as [cpus must be > 0].
Status run(std::string_view name, std::string_view value, std::span<const setFn> functions) {
    std::vector<Error> failures;
    for (const auto& fn : functions) {
        if (auto st = fn(name, value); !st) {
            failures.push_back(st.error());
        }
    }
    if (failures.empty()) {
        return {};
    }
    // A request to end the command passes through as it is, so its status survives.
    for (const auto& e : failures) {
        if (e.is(ExitKind)) {
            return std::unexpected(e);
        }
    }
    return fail(Error(lib::errors::formatList(failures)));
}

Status Set(std::string_view name, std::string_view value, const Machine& machine) {
    const auto table = settings(machine);
    auto row = findSetting(table, name);
    if (!row) {
        return std::unexpected(row.error());
    }
    // Validation comes before the read, so a bad value is reported even when the settings file
    // cannot be decoded.
    if (auto st = run(name, value, row->validations); !st) {
        return st;
    }
    auto m = tessmoor::config::ReadConfig();
    if (!m) {
        return std::unexpected(m.error());
    }
    if (auto st = row->set(*m, name, value); !st) {
        return st;
    }
    // Callbacks run while the change exists only in memory. If the VM is stopped, setting heapster
    // returns here and the new value is not stored.
    if (auto st = run(name, value, row->callbacks); !st) {
        return st;
    }
    return WriteConfig(*m);
}

// Adds the key or replaces its old value, whatever type that had.
Status SetString(TessmoorConfig& m, std::string_view name, std::string_view value) {
    m[std::string(name)] = std::string(value);
    return {};
}

// The number is parsed before the map is touched, because indexing with a new name would already
// create the key.
Status SetInt(TessmoorConfig& m, std::string_view name, std::string_view value) {
    auto n = parseInteger(value);
    if (!n) {
        return std::unexpected(n.error());
    }
    m[std::string(name)] = static_cast<std::int64_t>(*n);
    return {};
}

Status SetBool(TessmoorConfig& m, std::string_view name, std::string_view value) {
    auto b = lib::cli::parseBool(value);
    if (!b) {
        return std::unexpected(b.error());
    }
    m[std::string(name)] = *b;
    return {};
}

// The spelling must equal a supported driver's name exactly, including case.
Status IsValidDriver(std::string_view, std::string_view value) {
    const auto& drivers = constants::SupportedVMDrivers;
    if (std::find(drivers.begin(), drivers.end(), value) == drivers.end()) {
        return fail("Driver {} is not supported", value);
    }
    return {};
}

Status IsPositive(std::string_view name, std::string_view value) {
    auto n = parseInteger(value);
    if (!n) {
        // Text that is no integer gets the parser's message behind the setting's name, while a
        // readable 0 or negative number gets the range message below.
        return fail("{}:{}", name, n.error().message());
    }
    if (*n <= 0) {
        return fail("{} must be > 0", name);
    }
    return {};
}

// The parsed size is used only for this check; the setter stores the text as the user typed it.
Status IsValidDiskSize(std::string_view, std::string_view value) {
    if (auto size = lib::units::fromHumanSize(value); !size) {
        return fail("Not valid disk size: {}", size.error().message());
    }
    return {};
}

Status IsValidCIDR(std::string_view, std::string_view value) {
    const auto slash = value.find('/');
    bool ok = false;
    // A colon before the slash selects IPv6, with a prefix of up to 128; without one the address
    // is IPv4 and the limit is 32. So an IPv4 address passes with /24 and fails with /33 or with
    // no slash at all. The buffer's 16 bytes are what an IPv6 address needs.
    if (slash != std::string_view::npos) {
        const std::string ip(value.substr(0, slash));
        unsigned char buf[16];
        const bool v6 = ip.find(':') != std::string::npos;
        ok = ::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buf) == 1 &&
             validPrefix(value.substr(slash + 1), v6 ? 128 : 32);
    }
    if (!ok) {
        return fail("Error parsing CIDR: invalid CIDR address: {}", value);
    }
    return {};
}

// Something must exist at the path, but a file and a directory are both accepted.
Status IsValidPath(std::string_view name, std::string_view value) {
    struct stat st {};
    const std::string path(value);
    if (::stat(path.c_str(), &st) != 0) {
        return fail("{} path is not valid: {}", name,
                    lib::errors::fromErrno("stat " + path, errno).message());
    }
    return {};
}

Status IsValidURL(std::string_view, std::string_view value) {
    if (!lib::url::checkURL(value)) {
        return fail("{} is not a valid URL", value);
    }
    return {};
}

// Reports no failure, so it does not hold back the write that follows it in Set.
Status RequiresRestartMsg(std::string_view, std::string_view) {
    std::cout << "These changes will take effect upon a tessmoor delete and then a tessmoor start\n";
    return {};
}

// The value is parsed first, so a malformed one fails without contacting the VM. The stored
// setting is not consulted: true copies the files and false deletes them, even if the setting
// already had that value.
Status EnableOrDisableAddon(const Machine& machine, std::string_view name, std::string_view value) {
    auto enable = lib::cli::parseBool(value);
    if (!enable) {
        return lib::errors::wrapped(
            fmt::format("error attempted to parse enabled/disable value addon {}", name), enable.error());
    }
    auto driver = machine.runningDriver();
    if (!driver) {
        // Passed on without wrapping, so run() can still see an ExitKind and keep its status.
        return std::unexpected(driver.error());
    }
    if (*enable) {
        if (auto st = transferAddon(machine, name, *driver); !st) {
            return lib::errors::wrapped(fmt::format("Error transferring addon {} to VM", name), st.error());
        }
        return {};
    }
    if (auto st = deleteAddon(machine, name, *driver); !st) {
        return lib::errors::wrapped(fmt::format("Error deleting addon {} from VM", name), st.error());
    }
    return {};
}

// Turning the add-on off first removes the storage class from the cluster and then the add-on's
// files. Turning it on needs just the file step.
Status EnableOrDisableDefaultStorageClass(const Machine& machine, std::string_view name,
                                          std::string_view value) {
    auto enable = lib::cli::parseBool(value);
    if (!enable) {
        return lib::errors::wrapped("Error parsing boolean", enable.error());
    }
    if (!*enable) {
        // The VM must run before anything is deleted from whatever cluster the kubeconfig names.
        if (auto driver = machine.runningDriver(); !driver) {
            return std::unexpected(driver.error());
        }
        if (auto st = machine.disableDefaultStorageClass(); !st) {
            return lib::errors::wrapped("Error disabling default storage class", st.error());
        }
    }
    // Both cases end here; when turning off, this asks for the running driver a second time.
    return EnableOrDisableAddon(machine, name, value);
}

// The driver "none" means the cluster runs on this machine, so the files are copied locally
// instead of over SSH.
Status transferAddon(const Machine& machine, std::string_view addon, std::string_view driver) {
    return driver == "none" ? machine.transferLocal(addon) : machine.transferSSH(addon, driver);
}

Status deleteAddon(const Machine& machine, std::string_view addon, std::string_view driver) {
    return driver == "none" ? machine.deleteLocal(addon) : machine.deleteSSH(addon, driver);
}

// Bytes that are not valid UTF-8 are written as the replacement character, where the library's
// default handler would throw.
std::string encode(const TessmoorConfig& m) {
    return integral(m).dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status WriteConfig(const TessmoorConfig& m) {
    const std::string& path = constants::ConfigFile();
    auto st = lib::files::replaceFile(path, encode(m), creationMode());
    if (!st) {
        // The error's kind tells a file that could not be opened from the other failures, which
        // share the encoding message.
        if (st.error().kind() == lib::files::OpenError) {
            return fail("Could not open file {}: {}", path, st.error().message());
        }
        return fail("Error encoding config {}: {}", path, st.error().message());
    }
    return {};
}

} // namespace tessmoor::cmd::config
