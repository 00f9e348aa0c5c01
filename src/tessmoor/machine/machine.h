// The local cluster's only door to the VM-provisioning layer: the VM API client (records in the machine
// store under the settings folder; the VirtualBox and Hyper-V drivers in this process, any other driver
// through a plugin), the six creation steps, and the start-up hook that makes this program the layer's
// plugin host and, when started as a plugin, serves a driver instead of running a command.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/machine/certs.h"
#include "lib/machine/client.h"
#include "lib/machine/host.h"
#include "lib/machine/provisioner.h"
#include "lib/machine/store.h"
#include "lib/sync/clock.h"

namespace tessmoor::machine {

using lib::errors::Result;
using lib::errors::Status;
using lib::machine::Host;

// The VM API: the operations every user of the VM goes through.
class API {
public:
    virtual ~API() = default;
    virtual Status Close() = 0;
    virtual Status Create(Host& host) = 0;
    virtual Result<bool> Exists(const std::string& name) = 0;
    virtual std::string GetMachinesDir() = 0;
    virtual Result<std::vector<std::string>> List() = 0;
    virtual Result<Host> Load(const std::string& name) = 0;
    virtual Result<Host> NewHost(const std::string& driverName, const std::string& rawDriver) = 0;
    virtual Status Remove(const std::string& name) = 0;
    virtual Status Save(const Host& host) = 0;
};

using driverGetter =
    std::function<Result<std::shared_ptr<lib::machine::Driver>>(const std::string& rawDriver)>;

// "hyperv" and "virtualbox": the drivers that run in this process.
const std::map<std::string, driverGetter>& driverMap();
bool inDriverMap(const std::string& name);

Result<std::shared_ptr<lib::machine::Driver>> getDriver(const std::string& name,
                                                        const std::string& rawDriver);
Result<std::shared_ptr<lib::machine::Driver>> getVirtualboxDriver(const std::string& rawDriver);
Result<std::shared_ptr<lib::machine::Driver>> getHyperVDriver(const std::string& rawDriver);

// What the client works with; tests replace parts of it.
struct ClientOptions {
    std::string storePath; // the settings folder
    std::string certsDir;  // its certs folder
    lib::sync::Clock* clock = &lib::sync::systemClock();
    lib::machine::plugin::LaunchOptions launch;
    // The provisioner of the creation step "Provisioning VM.".
    std::function<std::unique_ptr<lib::machine::Provisioner>(std::shared_ptr<lib::machine::Driver>)>
        provisioner;
};

// The options of this program: the local cluster's settings folder and its certs.
ClientOptions defaultClientOptions();

class LocalClient final : public API {
public:
    explicit LocalClient(ClientOptions options);

    Status Close() override;
    Status Create(Host& host) override;
    Result<bool> Exists(const std::string& name) override { return store_.Exists(name); }
    std::string GetMachinesDir() override { return store_.GetMachinesDir(); }
    Result<std::vector<std::string>> List() override { return store_.List(); }
    Result<Host> Load(const std::string& name) override;
    Result<Host> NewHost(const std::string& driverName, const std::string& rawDriver) override;
    Status Remove(const std::string& name) override { return store_.Remove(name); }
    Status Save(const Host& host) override { return store_.Save(host); }

private:
    ClientOptions options_;
    std::string certsDir;
    std::string storePath;
    lib::machine::FileStore store_;
    std::unique_ptr<lib::machine::Client> legacyClient;
};

// Never fails; touches no file.
Result<std::unique_ptr<API>> NewAPIClient();
Result<std::unique_ptr<API>> NewAPIClient(ClientOptions options);

// The engine's address and the host's auth options; the engine itself is not contacted.
class ConnChecker final : public lib::machine::ConnChecker {
public:
    Result<std::pair<std::string, lib::machine::AuthOptions>>
    Check(const Host& host, const lib::machine::SwarmOptions& swarm) override;
};

// Installs the certificate generator and the connection checker, serves a driver when this process
// was started as a plugin (and then never returns), else makes this program the plugin host.
void StartDriver();
// Serves NAME to the parent and ends the process; "Unsupported driver: NAME" for any name but the two.
[[noreturn]] void registerDriver(const std::string& name);

} // namespace tessmoor::machine
