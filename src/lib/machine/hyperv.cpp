/*
 * Runs a virtual machine by building PowerShell command lines and reading their text output back.
 * Commands go through ps(), which takes the process-wide runner under a mutex and trims the output
 * so that words can be compared exactly. PreCreateCheck settles VSwitch, which Create then puts
 * into its New-VM command. Create writes the SSH key and the seed disk, builds the VM around them
 * and ends in Start, which polls GetIP until an address appears.
 */
#include "lib/machine/hyperv.h"

#include <array>
#include <filesystem>
#include <mutex>

#include "lib/files/replace.h"
#include "lib/json/decode.h"
#include "lib/machine/seed.h"
#include "lib/machine/sshkey.h"
#include "lib/process/run.h"

namespace lib::machine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessPowerShell final : public PowerShell {
public:
    // The whole command travels as one argument. A process that can't be started gives its own
    // error, while a nonzero exit gives what PowerShell wrote to standard error.
    errors::Result<std::string> run(const std::string& command) override {
        process::Command c;
        c.program = "powershell.exe";
        c.args = {"-NoProfile", "-NonInteractive", "-Command", command};
        c.stdoutMode = process::Output::Capture;
        c.stderrMode = process::Output::Capture;
        auto outcome = process::run(c);
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
        if (!outcome->success()) {
            return errors::fail("powershell failed: {}", outcome->err);
        }
        return std::move(outcome->out);
    }
};

// Guards the pointer in runner(), not the commands run through it.
std::mutex runnerMutex;
// Hands out a reference to the shared slot, so callers must hold runnerMutex while they use it.
std::shared_ptr<PowerShell>& runner() {
    static std::shared_ptr<PowerShell> r = std::make_shared<ProcessPowerShell>();
    return r;
}

// PowerShell ends its output with a line break: "Running\r\n" becomes "Running", which GetState
// can match. Leading blanks stay.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// Writes the low BYTES bytes of VALUE, highest first, over what is there: 2 in 4 bytes gives 00 00
// 00 02. OUT must already reach to at + bytes, since nothing is appended.
void putBig(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xff);
    }
}

// Cylinders, heads and sectors per track for SECTORS, as the VHD format computes them.
std::uint32_t geometry(std::uint64_t sectors) {
    // The cap keeps the cylinder count within its 16 bits: at the limit it is exactly 65535.
    sectors = std::min<std::uint64_t>(sectors, 65535ull * 16 * 255);
    std::uint64_t spt = 17, heads = 0, cth = 0;
    if (sectors >= 65535ull * 16 * 63) {
        spt = 255;
        heads = 16;
        cth = sectors / spt;
    } else {
        // Small disks start at 17 sectors per track and at least 4 heads. 20000 sectors give cth
        // 1176, heads 4 and 294 cylinders, packed as 0x01260411. When cth reaches heads * 1024,
        // the code moves on to 31 and then 63 sectors per track with 16 heads.
        cth = sectors / spt;
        heads = std::max<std::uint64_t>((cth + 1023) / 1024, 4);
        if (cth >= heads * 1024 || heads > 16) {
            spt = 31;
            heads = 16;
            cth = sectors / spt;
        }
        if (cth >= heads * 1024) {
            spt = 63;
            heads = 16;
            cth = sectors / spt;
        }
    }
    std::uint64_t cylinders = cth / heads;
    return static_cast<std::uint32_t>((cylinders << 16) | (heads << 8) | spt);
}

} // namespace

// The returned shared pointer keeps its runner alive even if setPowerShell replaces it during a
// command.
std::shared_ptr<PowerShell> powerShell() {
    std::lock_guard lock(runnerMutex);
    return runner();
}

void setPowerShell(std::shared_ptr<PowerShell> r) {
    std::lock_guard lock(runnerMutex);
    runner() = std::move(r);
}

// Inside single quotes PowerShell expands neither $ nor backticks, and a doubled quote stands for
// one: tmoor'pelorn becomes 'tmoor''pelorn'. Empty text still gives a word, ''.
std::string psQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

std::string fixedVhd(std::string_view data) {
    std::string out(data);
    // Rounds up to whole sectors: 513 bytes become 1024, while 512 stay 512 and empty data stays
    // empty.
    out.resize((out.size() + 511) / 512 * 512, '\0');
    const std::uint64_t size = out.size();
    // Fields not set below stay zero, so equal data gives an equal disk.
    std::string footer(512, '\0');
    footer.replace(0, 8, "conectix");
    putBig(footer, 8, 2, 4);                   // features: reserved bit
    putBig(footer, 12, 0x00010000, 4);         // version 1.0
    putBig(footer, 16, 0xffffffffffffffff, 8); // a fixed disk has no dynamic header
    footer.replace(28, 4, "tsmr");
    putBig(footer, 32, 0x00010000, 4);
    footer.replace(36, 4, "Wi2k");
    putBig(footer, 40, size, 8);
    putBig(footer, 48, size, 8);
    putBig(footer, 56, geometry(size / 512), 4);
    putBig(footer, 60, 2, 4); // fixed
    // The checksum is the complement of the sum of the footer's bytes, taken while its own field
    // at offset 64 is still zero. It must therefore come after every other field. The cast keeps
    // bytes from 0x80 up from being added as negative numbers.
    std::uint32_t sum = 0;
    for (char c : footer) {
        sum += static_cast<unsigned char>(c);
    }
    putBig(footer, 64, ~sum, 4);
    return out + footer;
}

// Overwrites these three fields whatever they held, so a caller's own sizes must be set
// afterwards.
HyperVDriver HyperVDriver::withDefaults() && {
    DiskSize = 20000;
    MemSize = 1024;
    CPU = 1;
    return std::move(*this);
}

// Asks for the runner on each call, so a replaced runner serves the next command.
errors::Result<std::string> HyperVDriver::ps(const std::string& command) {
    auto out = powerShell()->run(command);
    if (!out) {
        return std::unexpected(out.error());
    }
    return trimmed(std::move(*out));
}

// The path is empty until Create or loaded settings fill it; until then this is the place where
// Create will write the key.
std::string HyperVDriver::GetSSHKeyPath() {
    return base.SSHKeyPath.empty() ? base.ResolveStorePath("id_rsa") : base.SSHKeyPath;
}

// Only a failed command is an error. A word outside the table, or no output, gives State::None.
errors::Result<State> HyperVDriver::GetState() {
    auto out = ps("( Hyper-V\\Get-VM " + psQuote(base.MachineName) + " ).state");
    if (!out) {
        return std::unexpected(out.error());
    }
    static const std::array<std::pair<std::string_view, State>, 6> states{{{"Running", State::Running},
                                                                           {"Off", State::Stopped},
                                                                           {"Starting", State::Starting},
                                                                           {"Stopping", State::Stopping},
                                                                           {"Paused", State::Paused},
                                                                           {"Saved", State::Saved}}};
    for (const auto& [name, state] : states) {
        if (*out == name) {
            return state;
        }
    }
    return State::None;
}

errors::Result<std::string> HyperVDriver::GetIP() {
    auto out =
        ps("(( Hyper-V\\Get-VM " + psQuote(base.MachineName) + " ).networkadapters[0]).ipaddresses[0]");
    if (!out) {
        return std::unexpected(out.error());
    }
    // A VM without an address yet gives empty output; making that an error is what keeps Start
    // polling.
    if (out->empty()) {
        return errors::fail("IP not found");
    }
    return *out;
}

errors::Result<std::string> HyperVDriver::GetURL() {
    auto ip = GetIP();
    if (!ip) {
        return std::unexpected(ip.error());
    }
    return engineURL(*ip);
}

// A switch named in the settings wins without running a command or checking that it exists.
errors::Result<std::string> HyperVDriver::chooseSwitch() {
    if (!VSwitch.empty()) {
        return VSwitch;
    }
    // The output encoding is set first so that a switch name with non-ASCII letters comes back
    // intact for New-VM.
    auto name = ps("[Console]::OutputEncoding = [Text.Encoding]::UTF8; (Hyper-V\\Get-VMSwitch | "
                   "Where-Object {$_.SwitchType -eq 'External'} | Select-Object -First 1).Name");
    if (!name) {
        return std::unexpected(name.error());
    }
    if (name->empty()) {
        return errors::fail("no external virtual switch found; name one with hyperv-virtual-switch");
    }
    return *name;
}

// Must run before Create when VSwitch is empty: it stores the chosen switch, and Create uses the
// field as it stands.
errors::Status HyperVDriver::PreCreateCheck() {
    // Several installed versions of the module would print its name several times; Get-Unique
    // folds them into the one word compared below.
    auto module = ps("@(Get-Module -ListAvailable hyper-v).Name | Get-Unique");
    if (!module) {
        return std::unexpected(module.error());
    }
    if (*module != "Hyper-V") {
        return errors::fail("Hyper-V PowerShell Module is not available");
    }
    auto admin =
        ps("@([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent())"
           ".IsInRole([Security.Principal.WindowsBuiltInRole] 'Administrator')");
    if (!admin) {
        return std::unexpected(admin.error());
    }
    if (*admin != "True") {
        return errors::fail("Hyper-V commands have to be run as an Administrator");
    }
    auto sw = chooseSwitch();
    if (!sw) {
        return std::unexpected(sw.error());
    }
    VSwitch = *sw;
    return {};
}

errors::Status HyperVDriver::Create() {
    std::error_code ec;
    fs::create_directories(base.ResolveStorePath(""), ec);
    // The key comes first because the seed disk carries its public line, and the seed file must
    // exist before the VM can attach it.
    auto key = generateSshKey(base.SSHUser + "@" + base.MachineName);
    if (!key) {
        return std::unexpected(key.error());
    }
    base.SSHKeyPath = base.ResolveStorePath("id_rsa");
    if (auto s = writeSshKey(base.SSHKeyPath, *key); !s) {
        return s;
    }
    const std::string seed = base.ResolveStorePath("seed.vhd");
    if (auto s = files::replaceFile(seed, fixedVhd(seedArchive(key->publicLine)), 0600); !s) {
        return s;
    }
    std::string iso = Boot2DockerURL.starts_with("file://") ? Boot2DockerURL.substr(7) : Boot2DockerURL;
    const std::string name = psQuote(base.MachineName);
    const std::string disk = base.ResolveStorePath("disk.vhd");
    const std::vector<std::string> commands{
        "Hyper-V\\New-VM " + name + " -Path " + psQuote(base.ResolveStorePath("")) + " -SwitchName " +
            psQuote(VSwitch) + " -MemoryStartupBytes " + std::to_string(MemSize) + "MB",
        "Hyper-V\\Set-VMProcessor " + name + " -Count " + std::to_string(CPU),
        "Hyper-V\\Set-VMDvdDrive -VMName " + name + " -Path " + psQuote(iso),
        "Hyper-V\\New-VHD -Path " + psQuote(disk) + " -SizeBytes " + std::to_string(DiskSize) + "MB -Dynamic",
        "Hyper-V\\Add-VMHardDiskDrive -VMName " + name + " -Path " + psQuote(disk),
        "Hyper-V\\Add-VMHardDiskDrive -VMName " + name + " -Path " + psQuote(seed),
    };
    // The first failure ends the run; what earlier commands made stays.
    for (const auto& c : commands) {
        if (auto r = ps(c); !r) {
            return std::unexpected(r.error());
        }
    }
    return Start();
}

errors::Status HyperVDriver::Start() {
    if (auto r = ps("Hyper-V\\Start-VM " + psQuote(base.MachineName)); !r) {
        return std::unexpected(r.error());
    }
    // Any GetIP error, a failed command included, counts as "not yet". There are up to 60 tries
    // with a second's sleep after each failed one, so the whole wait also includes the time the
    // commands take.
    for (int i = 0; i < 60; ++i) {
        if (auto ip = GetIP(); ip) {
            base.IPAddress = *ip;
            return {};
        }
        clock_->sleepFor(1s);
    }
    return errors::fail("Maximum number of retries (60) exceeded");
}

// Without -TurnOff, Stop-VM asks the guest to shut down.
errors::Status HyperVDriver::Stop() {
    auto r = ps("Hyper-V\\Stop-VM " + psQuote(base.MachineName));
    return r ? errors::Status{} : std::unexpected(r.error());
}

// Cuts the power without a guest shutdown; Remove uses it for a running VM.
errors::Status HyperVDriver::Kill() {
    auto r = ps("Hyper-V\\Stop-VM " + psQuote(base.MachineName) + " -TurnOff");
    return r ? errors::Status{} : std::unexpected(r.error());
}

errors::Status HyperVDriver::Restart() {
    if (auto s = Stop(); !s) {
        return s;
    }
    return Start();
}

// A running VM is turned off first. -Force skips the confirmation prompt, which a non-interactive
// shell couldn't answer. Remove-VM leaves the virtual disk files in place.
errors::Status HyperVDriver::Remove() {
    auto state = GetState();
    if (!state) {
        return std::unexpected(state.error());
    }
    if (*state == State::Running) {
        if (auto s = Kill(); !s) {
            return s;
        }
    }
    auto r = ps("Hyper-V\\Remove-VM " + psQuote(base.MachineName) + " -Force");
    return r ? errors::Status{} : std::unexpected(r.error());
}

// The base fields go first and the driver's own follow; SetConfigRaw reads the same key names, so
// the two must change together.
errors::Result<Json> HyperVDriver::GetConfigRaw() {
    Json j = Json::object();
    base.writeTo(j);
    j["Boot2DockerURL"] = Boot2DockerURL;
    j["VSwitch"] = VSwitch;
    j["DiskSize"] = DiskSize;
    j["MemSize"] = MemSize;
    j["CPU"] = CPU;
    return j;
}

// When the base settings can't be decoded, this returns before any of the driver's own fields
// change.
errors::Status HyperVDriver::SetConfigRaw(std::string_view text) {
    auto decoded = base.decodeSettings(text);
    if (!decoded) {
        return std::unexpected(decoded.error());
    }
    const Json& j = *decoded;
    return FieldReader(j)("Boot2DockerURL", Boot2DockerURL)("VSwitch", VSwitch)("DiskSize", DiskSize)(
               "MemSize", MemSize)("CPU", CPU)
        .status();
}

} // namespace lib::machine
