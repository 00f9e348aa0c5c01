// The VirtualBox driver, through VBoxManage. The VM boots the image from its DVD drive, keeps its data
// on a VMDK disk and gets its SSH key from the seed disk (seed.h). Its first adapter is NAT with the
// rule "ssh,tcp,127.0.0.1,P,,22", so SSH reaches it at 127.0.0.1:P; its second is host-only, and its
// address there (eth1 in the VM) is the VM's IP.
#pragma once

#include <string>

#include "lib/machine/driver.h"
#include "lib/sync/clock.h"

namespace lib::machine {

inline constexpr std::string_view VirtualBoxName = "virtualbox";

class VirtualBoxDriver : public Driver {
public:
    // The library's defaults: 1 CPU, 1024 MB, a 20000 MB disk, host-only 192.168.99.1/24, user "docker".
    VirtualBoxDriver(std::string machineName, std::string storePath);

    BaseDriver base;
    int CPU = 1;
    int Memory = 1024;
    int DiskSize = 20000;
    std::string Boot2DockerURL;
    std::string HostOnlyCIDR = "192.168.99.1/24";

    // For tests: the clock of the waits for SSH.
    void setClock(sync::Clock& clock) { clock_ = &clock; }

    std::string DriverName() const override { return std::string(VirtualBoxName); }
    std::string GetMachineName() const override { return base.MachineName; }
    errors::Result<std::string> GetIP() override;
    errors::Result<std::string> GetURL() override;
    errors::Result<State> GetState() override;
    errors::Result<std::string> GetSSHHostname() override { return std::string("127.0.0.1"); }
    errors::Result<int> GetSSHPort() override;
    std::string GetSSHKeyPath() override;
    std::string GetSSHUsername() override { return base.SSHUser; }

    errors::Status PreCreateCheck() override;
    errors::Status Create() override;
    errors::Status Start() override;
    errors::Status Stop() override;
    errors::Status Restart() override;
    errors::Status Kill() override;
    errors::Status Remove() override;

    errors::Result<Json> GetConfigRaw() override;
    errors::Status SetConfigRaw(std::string_view json) override;

private:
    errors::Status makeDisks();
    errors::Status configureNetwork();
    errors::Result<std::string> hostOnlyInterface();
    errors::Status waitForSsh();

    sync::Clock* clock_ = &sync::systemClock();
};

// "VMState" of showvminfo as a state: running, paused, saved, poweroff/aborted, stopping, starting.
State stateFromVBox(std::string_view vmState);
// The first IPv4 address in the output of "ip addr show", or empty.
std::string firstInet(std::string_view ipAddrOutput);

} // namespace lib::machine
