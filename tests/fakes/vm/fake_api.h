// An in-memory VM API for tests: records in a map, every host it hands out sharing one fake driver.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/vm/fake_driver.h"
#include "tessmoor/machine/machine.h"

namespace fakes {

// Tests prepare and inspect the public fields directly. Create and Save both store under the
// host's name and overwrite an entry that is already there.
struct FakeApi : tessmoor::machine::API {
    std::map<std::string, lib::machine::Host> hosts;
    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    // When not empty, Create fails with this text and stores nothing.
    std::string createFailure;
    // Counts calls of Save alone; Create stores a host without raising it.
    int saves = 0;
    // The driver name of each NewHost call, in order.
    std::vector<std::string> newHostDrivers;

    lib::errors::Status Close() override { return {}; }
    lib::errors::Status Create(lib::machine::Host& h) override {
        if (!createFailure.empty()) {
            return lib::errors::fail("{}", createFailure);
        }
        hosts[h.Name] = h;
        return {};
    }
    lib::errors::Result<bool> Exists(const std::string& name) override { return hosts.contains(name); }
    std::string GetMachinesDir() override { return "machines"; }
    // Empty even when hosts has entries.
    lib::errors::Result<std::vector<std::string>> List() override { return std::vector<std::string>{}; }
    lib::errors::Result<lib::machine::Host> Load(const std::string& name) override {
        if (!hosts.contains(name)) {
            return lib::errors::fail("Error loading host from store: Host does not exist: \"{}\"", name);
        }
        lib::machine::Host h = hosts[name];
        // Replaces whatever driver was stored, so a host seeded without one, as addVm does, still
        // comes back usable.
        h.Driver = driver;
        return h;
    }
    lib::errors::Result<lib::machine::Host> NewHost(const std::string& driverName,
                                                    const std::string& raw) override {
        newHostDrivers.push_back(driverName);
        lib::machine::Host h;
        // The name is fixed, and the host is not in the map until Create or Save puts it there.
        h.Name = "tmoorpelorn";
        h.DriverName = driverName;
        h.RawDriver = raw;
        h.Driver = driver;
        return h;
    }
    lib::errors::Status Remove(const std::string& name) override {
        // Removing an unknown name succeeds as well.
        hosts.erase(name);
        return {};
    }
    lib::errors::Status Save(const lib::machine::Host& h) override {
        ++saves;
        hosts[h.Name] = h;
        return {};
    }
};

// A VM named tmoorpelorn, of DRIVER, in STATE.
inline void addVm(FakeApi& api, lib::machine::State state, const std::string& driver = "virtualbox") {
    lib::machine::Host h;
    h.Name = "tmoorpelorn";
    h.DriverName = driver;
    api.hosts["tmoorpelorn"] = h;
    // State and name go to the driver that all hosts share, so a second call changes them for
    // hosts loaded earlier too.
    api.driver->state = state;
    api.driver->name = driver;
}

} // namespace fakes
