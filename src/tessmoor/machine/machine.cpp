/*
 * Creates and restores virtual machine hosts, choosing at each entry point between two routes by
 * driver name. Names in the driver map get a driver object built in this process from raw
 * settings; other names go to the legacy client, which shares the same store and certs folder. A
 * new host lives only in memory until it is saved, either by the caller or by a step of Create.
 * Loading reverses this: the record comes from the store and its driver is rebuilt from the stored
 * settings. When the process serves as a plugin, registerDriver takes over and ends it.
 */
#include "tessmoor/machine/machine.h"

#include <iostream>

#include "lib/log/vlog.h"
#include "lib/machine/hyperv.h"
#include "lib/machine/lifecycle.h"
#include "lib/machine/plugin.h"
#include "lib/machine/virtualbox.h"
#include "lib/process/exit.h"
#include "lib/text/path.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/provision/buildroot.h"

namespace tessmoor::machine {
namespace {

namespace errors = lib::errors;
namespace vm = lib::machine;

// A step of Create: its name and what it does.
struct Step {
    const char* name;
    // The steps built in Create capture its locals and the host by reference, so a step must run
    // before Create returns.
    std::function<Status()> run;
};

} // namespace

const std::map<std::string, driverGetter>& driverMap() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::map<std::string, driverGetter> drivers{{"hyperv", getHyperVDriver},
                                                             {"virtualbox", getVirtualboxDriver}};
    return drivers;
}

bool inDriverMap(const std::string& name) {
    return driverMap().contains(name);
}

Result<std::shared_ptr<vm::Driver>> getDriver(const std::string& name, const std::string& rawDriver) {
    // The lookup throws for a name that is not in the map, so callers check inDriverMap first, as
    // NewHost and Load do.
    auto d = driverMap().at(name)(rawDriver);
    if (!d) {
        return errors::wrapped(fmt::format("Error getting driver for {}", name), d.error());
    }
    return d;
}

Result<std::shared_ptr<vm::Driver>> getVirtualboxDriver(const std::string& rawDriver) {
    // The two empty arguments are placeholders: the machine's real values come from the raw
    // settings decoded next.
    auto d = std::make_shared<vm::VirtualBoxDriver>("", "");
    if (auto s = d->SetConfigRaw(rawDriver); !s) {
        return errors::wrapped(fmt::format("Error unmarshalling virtualbox driver {}", rawDriver), s.error());
    }
    return std::shared_ptr<vm::Driver>(d);
}

Result<std::shared_ptr<vm::Driver>> getHyperVDriver(const std::string& rawDriver) {
    // Decoding starts from a zeroed record, so a setting missing from the raw text stays zero
    // instead of picking up a default. registerDriver, in contrast, starts from the defaults.
    auto d = std::make_shared<vm::HyperVDriver>(vm::HyperVDriver::zero());
    if (auto s = d->SetConfigRaw(rawDriver); !s) {
        return errors::wrapped("Error unmarshalling hyperv driver", s.error());
    }
    return std::shared_ptr<vm::Driver>(d);
}

ClientOptions defaultClientOptions() {
    ClientOptions o;
    o.storePath = constants::GetTmoorpath();
    o.certsDir = constants::MakeTmoorPath({"certs"});
    o.provisioner = provision::NewBuildrootProvisioner;
    return o;
}

// Members are initialised in the order of their declaration, so options_ takes over the argument
// first and the rest must read from options_, not from the moved-from parameter. The store has to
// exist before the legacy client that is built on it.
LocalClient::LocalClient(ClientOptions options)
    : options_(std::move(options)), certsDir(options_.certsDir), storePath(options_.storePath),
      store_(storePath, certsDir, certsDir),
      legacyClient(std::make_unique<vm::Client>(store_, certsDir, options_.launch)) {}

Status LocalClient::Close() {
    if (!legacyClient) {
        return {};
    }
    return legacyClient->Close();
}

Result<Host> LocalClient::NewHost(const std::string& driverName, const std::string& rawDriver) {
    if (!inDriverMap(driverName)) {
        return legacyClient->NewHost(driverName, rawDriver);
    }
    auto driver = getDriver(driverName, rawDriver);
    if (!driver) {
        return errors::wrapped("Error getting driver", driver.error());
    }
    Host host;
    host.ConfigVersion = vm::ConfigVersion;
    // The host's name comes out of the driver settings, since the caller passes no separate name.
    host.Name = (*driver)->GetMachineName();
    host.Driver = *driver;
    host.DriverName = (*driver)->DriverName();
    auto& auth = host.HostOptions.AuthOptions;
    auth.CertDir = certsDir;
    auth.CaCertPath = lib::text::joinPath(certsDir, {"ca.pem"});
    auth.CaPrivateKeyPath = lib::text::joinPath(certsDir, {"ca-key.pem"});
    auth.ClientCertPath = lib::text::joinPath(certsDir, {"cert.pem"});
    auth.ClientKeyPath = lib::text::joinPath(certsDir, {"key.pem"});
    // The server pair sits directly in the machines folder, while the CA and client files sit in
    // the certs folder: with a store at home, that is home/machines/server.pem against
    // home/certs/cert.pem.
    auth.ServerCertPath = lib::text::joinPath(store_.GetMachinesDir(), {"server.pem"});
    auth.ServerKeyPath = lib::text::joinPath(store_.GetMachinesDir(), {"server-key.pem"});
    host.HostOptions.EngineOptions.StorageDriver = "aufs";
    host.HostOptions.EngineOptions.TlsVerify = true;
    return host;
}

Result<Host> LocalClient::Load(const std::string& name) {
    // The record is read first because only it tells which driver the machine uses. For a driver
    // outside the map this copy is dropped and the legacy client loads the machine again by name.
    auto host = store_.Load(name);
    if (!host) {
        return errors::wrapped("Error loading host from store", host.error());
    }
    if (!inDriverMap(host->DriverName)) {
        return legacyClient->Load(name);
    }
    auto driver = getDriver(host->DriverName, host->RawDriver);
    if (!driver) {
        return errors::wrapped("Error loading driver from host", driver.error());
    }
    // A loaded record gets a live driver only here, so code that takes hosts straight from the
    // store can't count on this one.
    host->Driver = *driver;
    return host;
}

Status LocalClient::Create(Host& host) {
    if (!inDriverMap(host.DriverName)) {
        return legacyClient->Create(host);
    }
    const bool none = host.DriverName == "none";
    // The order matters. Certificates and prechecks come before the save, so a failure there
    // leaves no new record; the save comes before the VM is created, so a failed creation still
    // leaves a record by which the machine can be found and removed. Nothing is rolled back.
    std::vector<Step> steps{
        {"Bootstrapping certs.",
         [&]() -> Status {
             auto* generator = vm::certGenerator();
             if (generator == nullptr) {
                 return errors::fail("no certificate generator is installed");
             }
             return vm::BootstrapCertificates(host.HostOptions.AuthOptions, *generator);
         }},
        {"Running precreate checks.", [&] { return host.Driver->PreCreateCheck(); }},
        {"Saving driver.", [&] { return store_.Save(host); }},
        {"Creating VM.", [&] { return host.Driver->Create(); }},
        {"Waiting for VM to start.",
         [&]() -> Status {
             return none ? Status{} : vm::waitForState(*host.Driver, vm::State::Running, *options_.clock);
         }},
        {"Provisioning VM.",
         [&]() -> Status {
             // An empty provisioner is allowed and makes this step succeed without doing anything.
             if (none || !options_.provisioner) {
                 return {};
             }
             auto p = options_.provisioner(host.Driver);
             return p->Provision(host.HostOptions.SwarmOptions, host.HostOptions.AuthOptions,
                                 host.HostOptions.EngineOptions);
         }},
    };
    for (auto& step : steps) {
        // The first failure ends the run, and the step's name goes into the message, for example
        // "Error executing step: Creating VM." followed by the driver's own error.
        if (auto s = step.run(); !s) {
            return errors::wrapped(fmt::format("Error executing step: {}\n", step.name), s.error());
        }
    }
    return {};
}

Result<std::unique_ptr<API>> NewAPIClient(ClientOptions options) {
    return std::unique_ptr<API>(std::make_unique<LocalClient>(std::move(options)));
}

Result<std::pair<std::string, lib::machine::AuthOptions>>
ConnChecker::Check(const Host& host, const lib::machine::SwarmOptions&) {
    if (!host.Driver) {
        return errors::fail("host {} has no driver", host.Name);
    }
    // The URL comes from the driver, so a machine the driver can't find fails here, and its error
    // is passed on unchanged.
    auto url = host.Driver->GetURL();
    if (!url) {
        return std::unexpected(url.error());
    }
    return std::pair{*url, host.HostOptions.AuthOptions};
}

void registerDriver(const std::string& name) {
    std::shared_ptr<vm::Driver> driver;
    if (name == "hyperv") {
        driver = std::make_shared<vm::HyperVDriver>(vm::HyperVDriver::zero().withDefaults());
    } else if (name == "virtualbox") {
        driver = std::make_shared<vm::VirtualBoxDriver>("", "");
    } else {
        // A plugin process runs no command, so nothing returns a status to the front: it ends here.
        lib::vlog::write(lib::vlog::Severity::Fatal, fmt::format("Unsupported driver: {}\n", name),
                         std::source_location::current());
        lib::process::exitProcess(1);
    }
    // The exit above doesn't return, so the driver is set by now. The result of serving becomes
    // the exit status of the process.
    lib::process::exitProcess(vm::plugin::serve(*driver, std::cout, std::cerr));
}

} // namespace tessmoor::machine
