// The standard client of the layer: records in a file store, drivers in plugin processes. It knows the
// drivers "virtualbox", "hyperv", "kvm", "xhyve", "vmwarefusion" and "none"; any other name fails at
// once. Every plugin it opens is closed by Close (or when it goes).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/machine/plugin.h"
#include "lib/machine/store.h"

namespace lib::machine {

bool isKnownDriver(std::string_view name);

// The program that serves plugin drivers; empty (the default) means none can be started.
void setPluginExecutable(std::string path);
std::string pluginExecutable();

class Client {
public:
    Client(FileStore store, std::string certsDir, plugin::LaunchOptions launch = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    errors::Result<Host> NewHost(const std::string& driverName, const std::string& rawDriver);
    errors::Result<Host> Load(const std::string& name);
    errors::Status Create(Host& host);
    errors::Status Close();

private:
    errors::Result<std::shared_ptr<Driver>> open(const std::string& driverName, const std::string& rawDriver);

    FileStore store_;
    std::string certsDir_;
    plugin::LaunchOptions launch_;
    std::mutex mutex_; // guards opened_
    std::vector<std::shared_ptr<plugin::RpcDriver>> opened_;
};

} // namespace lib::machine
