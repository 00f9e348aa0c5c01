/*
 * Gives host records a live driver by launching a plugin for each and handing it the settings
 * text. NewHost and Load both go through open, which lists each launched plugin in opened_ so that
 * Close can end it later. The plugin program comes from the client's own launch options or, when
 * these name none, from a process-wide path with a separate mutex. Create works on a host that
 * already has its driver.
 */
#include "lib/machine/client.h"

#include <array>

#include "lib/text/quote.h"

namespace lib::machine {
namespace {

// The size is written out, so it must grow with the list. A size larger than the number of names
// would leave empty entries, and an empty name would then pass as known.
constexpr std::array<std::string_view, 6> knownDrivers{"virtualbox", "hyperv",       "kvm",
                                                       "xhyve",      "vmwarefusion", "none"};

std::mutex pluginMutex;
// Hands out a reference to the shared string, so call it only with pluginMutex held.
std::string& pluginPath() {
    static std::string path;
    return path;
}

} // namespace

bool isKnownDriver(std::string_view name) {
    return std::ranges::find(knownDrivers, name) != knownDrivers.end();
}

void setPluginExecutable(std::string path) {
    std::lock_guard lock(pluginMutex);
    pluginPath() = std::move(path);
}

// Returns a copy made under the lock, so the caller's text is unaffected by a later
// setPluginExecutable.
std::string pluginExecutable() {
    std::lock_guard lock(pluginMutex);
    return pluginPath();
}

Client::Client(FileStore store, std::string certsDir, plugin::LaunchOptions launch)
    : store_(std::move(store)), certsDir_(std::move(certsDir)), launch_(std::move(launch)) {}

Client::~Client() {
    (void)Close();
}

errors::Result<std::shared_ptr<Driver>> Client::open(const std::string& driverName,
                                                     const std::string& rawDriver) {
    if (!isKnownDriver(driverName)) {
        return errors::fail("Driver {} not found. Do you have the plugin binary accessible in your PATH?",
                            text::quote(driverName));
    }
    // Works on a copy so the process-wide path is not stored in launch_; the next open sees a path
    // that was set in between.
    plugin::LaunchOptions options = launch_;
    if (options.executable.empty()) {
        options.executable = pluginExecutable();
    }
    if (options.executable.empty()) {
        return errors::fail("no program serves the driver {}", text::quote(driverName));
    }
    auto launched = plugin::RpcDriver::launch(driverName, options);
    if (!launched) {
        return std::unexpected(launched.error());
    }
    std::shared_ptr<plugin::RpcDriver> driver = std::move(*launched);
    {
        // Listed before the settings are applied: if the plugin rejects them, open fails but Close
        // still reaches the process.
        std::lock_guard lock(mutex_);
        opened_.push_back(driver);
    }
    if (!rawDriver.empty()) {
        if (auto s = driver->SetConfigRaw(rawDriver); !s) {
            return std::unexpected(s.error());
        }
    }
    return std::shared_ptr<Driver>(driver);
}

errors::Result<Host> Client::NewHost(const std::string& driverName, const std::string& rawDriver) {
    auto driver = open(driverName, rawDriver);
    if (!driver) {
        return std::unexpected(driver.error());
    }
    Host host;
    host.Driver = *driver;
    host.DriverName = driverName;
    // Read back from the driver after its settings were applied, since the caller passes no name
    // of its own.
    host.Name = (*driver)->GetMachineName();
    host.RawDriver = rawDriver;
    return host;
}

errors::Result<Host> Client::Load(const std::string& name) {
    auto host = store_.Load(name);
    if (!host) {
        return std::unexpected(host.error());
    }
    auto driver = open(host->DriverName, host->RawDriver);
    if (!driver) {
        return std::unexpected(driver.error());
    }
    host->Driver = *driver;
    return host;
}

errors::Status Client::Create(Host& host) {
    if (!host.Driver) {
        return errors::fail("host {} has no driver", text::quote(host.Name));
    }
    if (auto s = host.Driver->PreCreateCheck(); !s) {
        return s;
    }
    // Saved before the VM is made, so a creation that fails half way still leaves a record of the
    // host. Nothing is saved after Create here; a caller that wants later driver settings on disk
    // must save again.
    if (auto s = store_.Save(host); !s) {
        return s;
    }
    return host.Driver->Create();
}

errors::Status Client::Close() {
    std::vector<std::shared_ptr<plugin::RpcDriver>> all;
    {
        // Takes the whole list in one swap, so the mutex is not held while plugins shut down, and
        // a second Close finds nothing left to do.
        std::lock_guard lock(mutex_);
        all.swap(opened_);
    }
    errors::Status first;
    for (auto& d : all) {
        // A failure doesn't end the loop. If the second and third of three plugins fail, all three
        // are still asked to close and the second's error is returned.
        if (auto s = d->Close(); !s && first) {
            first = s;
        }
    }
    return first;
}

} // namespace lib::machine
