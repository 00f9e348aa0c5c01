// The Hyper-V driver, through PowerShell's Hyper-V module. The VM boots the image from its DVD drive,
// keeps its data on a dynamic VHD and gets its SSH key from the seed disk (seed.h) as a fixed VHD; its
// address is the first one of its first network adapter, and SSH reaches it there on port 22.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/machine/driver.h"
#include "lib/sync/clock.h"

namespace lib::machine {

inline constexpr std::string_view HyperVName = "hyperv";

// Runs one PowerShell command and gives its standard output; the platform's runner starts
// powershell.exe, tests put a recording double in its place.
class PowerShell {
public:
    virtual ~PowerShell() = default;
    virtual errors::Result<std::string> run(const std::string& command) = 0;
};

// The runner the drivers use; powershell.exe unless a test set another.
std::shared_ptr<PowerShell> powerShell();
void setPowerShell(std::shared_ptr<PowerShell> runner);

// TEXT as one single-quoted PowerShell word.
std::string psQuote(std::string_view text);

class HyperVDriver : public Driver {
public:
    // A record with every field empty or zero.
    static HyperVDriver zero() { return HyperVDriver(); }
    // The library's defaults: a 20000 MB disk, 1024 MB of memory, 1 CPU.
    HyperVDriver withDefaults() &&;

    BaseDriver base;
    std::string Boot2DockerURL;
    std::string VSwitch; // empty: the first external switch
    int DiskSize = 0;
    int MemSize = 0;
    int CPU = 0;

    void setClock(sync::Clock& clock) { clock_ = &clock; }

    std::string DriverName() const override { return std::string(HyperVName); }
    std::string GetMachineName() const override { return base.MachineName; }
    errors::Result<std::string> GetIP() override;
    errors::Result<std::string> GetURL() override;
    errors::Result<State> GetState() override;
    errors::Result<std::string> GetSSHHostname() override { return GetIP(); }
    errors::Result<int> GetSSHPort() override { return base.SSHPort == 0 ? 22 : base.SSHPort; }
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
    HyperVDriver() = default;
    errors::Result<std::string> ps(const std::string& command);
    errors::Result<std::string> chooseSwitch();

    sync::Clock* clock_ = &sync::systemClock();
};

// A fixed VHD of DATA: the bytes padded to whole sectors, then the 512-byte footer.
std::string fixedVhd(std::string_view data);

} // namespace lib::machine
