/*
 * Takes a VirtualBox VM through its whole life by issuing VBoxManage commands and reading their
 * text output. Create writes the key, seed archive and image to the machine's store folder,
 * registers the VM, sets up its network and disks, and ends in Start. Start boots the VM, waits
 * until SSH answers and only then asks the guest for its address. The methods share base, where
 * Create leaves the key path and SSH port before Start runs, and Start leaves the address.
 */
#include "lib/machine/virtualbox.h"

#include <arpa/inet.h>

#include <filesystem>
#include <sstream>

#include "lib/files/replace.h"
#include "lib/json/decode.h"
#include "lib/machine/commander.h"
#include "lib/machine/seed.h"
#include "lib/machine/sshkey.h"
#include "lib/machine/vboxmanage.h"
#include "lib/net/tcp.h"

namespace lib::machine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// makeDisks creates the controller and attaches each medium to it by this one name.
constexpr const char* controller = "SATA";

// network and maskBits are in host byte order, so that ipAt can OR a host number into network,
// whose host bits are zero.
struct Cidr {
    std::string ip;
    std::string mask;
    unsigned network = 0;
    unsigned maskBits = 0;
};

errors::Result<Cidr> parseCidr(const std::string& text) {
    auto slash = text.find('/');
    in_addr addr{};
    if (slash == std::string::npos || inet_pton(AF_INET, text.substr(0, slash).c_str(), &addr) != 1) {
        return errors::fail("invalid CIDR address: {}", text);
    }
    // Stays -1 when stoi throws, so a missing or non-numeric length fails the range check below.
    int bits = -1;
    try {
        bits = std::stoi(text.substr(slash + 1));
    } catch (const std::exception&) {
    }
    // A length of 0 would shift a 32-bit value by 32, which C++ leaves undefined; above 30 fewer
    // than two host bits remain.
    if (bits < 1 || bits > 30) {
        return errors::fail("invalid CIDR address: {}", text);
    }
    // For /24 the shift is 8 and the mask 0xffffff00.
    unsigned mask = 0xffffffffu << (32 - bits);
    in_addr m{htonl(mask)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &m, buf, sizeof buf);
    return Cidr{text.substr(0, slash), buf, ntohl(addr.s_addr) & mask, mask};
}

std::string ipAt(const Cidr& c, unsigned host) {
    in_addr a{htonl(c.network | host)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// For commands whose success is all that matters: the output is dropped and the error kept.
errors::Status done(const errors::Result<std::string>& r) {
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

errors::Result<int> freeLoopbackPort() {
    // Binding port 0 lets the system choose an unused port, which is then read back from the
    // listener.
    auto l = net::listenTcp("127.0.0.1", 0);
    if (!l) {
        return std::unexpected(l.error());
    }
    return l->localPort();
}

std::string isoPath(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    return url.starts_with(scheme) ? url.substr(scheme.size()) : url;
}

} // namespace

VirtualBoxDriver::VirtualBoxDriver(std::string machineName, std::string storePath) {
    base.MachineName = std::move(machineName);
    base.StorePath = std::move(storePath);
    base.SSHUser = "docker";
}

State stateFromVBox(std::string_view s) {
    if (s == "running") {
        return State::Running;
    }
    if (s == "paused") {
        return State::Paused;
    }
    if (s == "saved") {
        return State::Saved;
    }
    if (s == "poweroff" || s == "aborted") {
        return State::Stopped;
    }
    if (s == "stopping") {
        return State::Stopping;
    }
    if (s == "starting" || s == "restoring") {
        return State::Starting;
    }
    // A word not listed above, such as "gurumeditation", is no error: it becomes None.
    return State::None;
}

std::string firstInet(std::string_view out) {
    std::istringstream in{std::string(out)};
    std::string word;
    while (in >> word) {
        if (word == "inet" && in >> word) {
            return word.substr(0, word.find('/'));
        }
    }
    return {};
}

errors::Result<State> VirtualBoxDriver::GetState() {
    auto info = vbm({"showvminfo", base.MachineName, "--machinereadable"});
    if (!info) {
        return std::unexpected(info.error());
    }
    // A listing without VMState is an error, unlike an unfamiliar state word, which stateFromVBox
    // turns into None.
    auto state = machineReadable(*info, "VMState");
    if (!state) {
        return errors::fail("VBoxManage showvminfo gave no VMState for {}", base.MachineName);
    }
    return stateFromVBox(*state);
}

errors::Result<int> VirtualBoxDriver::GetSSHPort() {
    // A port that is already known, as after configureNetwork, is returned without running the
    // tool. Zero means unknown: the VM's own rules are then read, and the port found there is not
    // stored in base.
    if (base.SSHPort != 0) {
        return base.SSHPort;
    }
    auto info = vbm({"showvminfo", base.MachineName, "--machinereadable"});
    if (!info) {
        return std::unexpected(info.error());
    }
    // The listing numbers its rules as Forwarding(0), Forwarding(1) and so on; the first ten are
    // looked at.
    for (int i = 0; i < 10; ++i) {
        auto rule = machineReadable(*info, "Forwarding(" + std::to_string(i) + ")");
        if (rule && rule->starts_with("ssh,tcp,")) {
            std::vector<std::string> parts;
            std::istringstream in(*rule);
            for (std::string p; std::getline(in, p, ',');) {
                parts.push_back(p);
            }
            if (parts.size() >= 4) {
                try {
                    return std::stoi(parts[3]);
                } catch (const std::exception&) {
                }
            }
        }
    }
    return errors::fail("no SSH port forwarding rule for {}", base.MachineName);
}

// Without a configured path this falls back to the place where Create writes the key.
std::string VirtualBoxDriver::GetSSHKeyPath() {
    return base.SSHKeyPath.empty() ? base.ResolveStorePath("id_rsa") : base.SSHKeyPath;
}

errors::Result<std::string> VirtualBoxDriver::GetIP() {
    auto state = GetState();
    if (!state) {
        return std::unexpected(state.error());
    }
    // The address is read inside the guest over SSH, so a VM that is not running is refused before
    // a connection is tried.
    if (*state != State::Running) {
        return errors::fail("Host is not running");
    }
    SshCommander ssh(*this);
    // eth1 is the host-only adapter, whose address the host can reach; the NAT adapter's address
    // is of no use to it.
    auto out = ssh.run("ip addr show dev eth1");
    if (!out) {
        return std::unexpected(out.error());
    }
    std::string ip = firstInet(*out);
    if (ip.empty()) {
        return errors::fail("no IPv4 address on eth1 of {}", base.MachineName);
    }
    return ip;
}

errors::Result<std::string> VirtualBoxDriver::GetURL() {
    auto ip = GetIP();
    if (!ip) {
        return std::unexpected(ip.error());
    }
    return engineURL(*ip);
}

// Tests what Create relies on, without changing anything. Create itself parses HostOnlyCIDR only
// after the VM is registered, so a bad value caught here leaves nothing half built.
errors::Status VirtualBoxDriver::PreCreateCheck() {
    if (auto v = vbm({"--version"}); !v) {
        return std::unexpected(v.error());
    }
    if (auto c = parseCidr(HostOnlyCIDR); !c) {
        return std::unexpected(c.error());
    }
    if (Boot2DockerURL.empty()) {
        return errors::fail("no VM image given to boot {}", base.MachineName);
    }
    return {};
}

// The files come first because the VM's media refer to them, and the VM must be registered before
// modifyvm can name it. The first failing step returns its error, and the steps before it are not
// undone.
errors::Status VirtualBoxDriver::Create() {
    std::error_code ec;
    fs::create_directories(base.ResolveStorePath(""), ec);
    auto key = generateSshKey(base.SSHUser + "@" + base.MachineName);
    if (!key) {
        return std::unexpected(key.error());
    }
    base.SSHKeyPath = base.ResolveStorePath("id_rsa");
    if (auto s = writeSshKey(base.SSHKeyPath, *key); !s) {
        return s;
    }
    // Only the public line goes into the seed archive; the private key stays on the host.
    if (auto s = files::replaceFile(base.ResolveStorePath("seed.img"), seedArchive(key->publicLine), 0600);
        !s) {
        return s;
    }
    // The VM boots from its own copy, so the source image may later change or go; a copy left by
    // an earlier attempt is overwritten.
    fs::copy_file(isoPath(Boot2DockerURL), base.ResolveStorePath("boot2docker.iso"),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return errors::fail("copy {}: {}", Boot2DockerURL, ec.message());
    }
    auto created = vbm(
        {"createvm", "--basefolder", base.ResolveStorePath(""), "--name", base.MachineName, "--register"});
    if (!created) {
        return std::unexpected(created.error());
    }
    // The DVD is first in the boot order because the system image is there, while the data disk
    // starts out blank.
    auto tuned = vbm({"modifyvm",
                      base.MachineName,
                      "--ostype",
                      "Linux26_64",
                      "--memory",
                      std::to_string(Memory),
                      "--cpus",
                      std::to_string(CPU),
                      "--acpi",
                      "on",
                      "--ioapic",
                      "on",
                      "--rtcuseutc",
                      "on",
                      "--boot1",
                      "dvd",
                      "--boot2",
                      "disk",
                      "--nic1",
                      "nat",
                      "--nictype1",
                      "virtio",
                      "--cableconnected1",
                      "on"});
    if (!tuned) {
        return std::unexpected(tuned.error());
    }
    // modifyvm works only on a VM that is powered off, so the adapters are set up before Start.
    if (auto s = configureNetwork(); !s) {
        return s;
    }
    if (auto s = makeDisks(); !s) {
        return s;
    }
    return Start();
}

errors::Status VirtualBoxDriver::configureNetwork() {
    auto port = freeLoopbackPort();
    if (!port) {
        return std::unexpected(port.error());
    }
    // Kept in base so that GetSSHPort can answer without asking the tool.
    base.SSHPort = *port;
    // The fields are rule name, protocol, host address, host port, guest address (left empty) and
    // guest port. GetSSHPort finds the rule again by its "ssh,tcp," start, so the two must change
    // together.
    auto rule =
        vbm({"modifyvm", base.MachineName, "--natpf1", fmt::format("ssh,tcp,127.0.0.1,{},,22", *port)});
    if (!rule) {
        return std::unexpected(rule.error());
    }
    auto adapter = hostOnlyInterface();
    if (!adapter) {
        return std::unexpected(adapter.error());
    }
    return done(vbm({"modifyvm", base.MachineName, "--nic2", "hostonly", "--nictype2", "virtio",
                     "--hostonlyadapter2", *adapter, "--cableconnected2", "on"}));
}

// Returns the adapter that already has the CIDR's address, or creates and configures one, then
// sees to its DHCP server. VMs with the same HostOnlyCIDR thus share one adapter.
errors::Result<std::string> VirtualBoxDriver::hostOnlyInterface() {
    auto cidr = parseCidr(HostOnlyCIDR);
    if (!cidr) {
        return std::unexpected(cidr.error());
    }
    auto list = vbm({"list", "hostonlyifs"});
    if (!list) {
        return std::unexpected(list.error());
    }
    std::istringstream in(*list);
    std::string line, name, found;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        // In the listing an interface's Name: line comes before its IPAddress: line, so name holds
        // the owner of the address being compared.
        if (key == "Name:") {
            name = value;
        } else if (key == "IPAddress:" && value == cidr->ip) {
            found = name;
        }
    }
    if (found.empty()) {
        auto made = vbm({"hostonlyif", "create"});
        if (!made) {
            return std::unexpected(made.error());
        }
        // The new interface's name stands between the first two single quotes of the reply:
        // 'vboxnet0' gives vboxnet0. Without an opening quote close becomes npos too, so one test
        // covers both cases.
        auto open = made->find('\'');
        auto close = open == std::string::npos ? open : made->find('\'', open + 1);
        if (close == std::string::npos) {
            return errors::fail("VBoxManage hostonlyif create named no interface");
        }
        found = made->substr(open + 1, close - open - 1);
        auto set = vbm({"hostonlyif", "ipconfig", found, "--ip", cidr->ip, "--netmask", cidr->mask});
        if (!set) {
            return std::unexpected(set.error());
        }
    }
    auto dhcp = vbm({"dhcpserver", "add", "--ifname", found, "--ip", ipAt(*cidr, 6), "--netmask", cidr->mask,
                     "--lowerip", ipAt(*cidr, 100), "--upperip", ipAt(*cidr, 254), "--enable"});
    // A reused adapter may already have its server, so that one refusal counts as success.
    if (!dhcp && dhcp.error().message().find("already exists") == std::string::npos) {
        return std::unexpected(dhcp.error());
    }
    return found;
}

errors::Status VirtualBoxDriver::makeDisks() {
    const std::string disk = base.ResolveStorePath("disk.vmdk");
    const std::string seed = base.ResolveStorePath("seed.vmdk");
    // The steps run in this order: the controller must exist before anything is attached, and each
    // disk before its own attachment. Port 0 holds the boot image, port 1 the data disk (--size is
    // in megabytes) and port 2 the seed. seed.vmdk only points to the raw seed.img, which must
    // therefore stay in place.
    const std::vector<std::vector<std::string>> steps{
        {"storagectl", base.MachineName, "--name", controller, "--add", "sata", "--hostiocache", "on"},
        {"storageattach", base.MachineName, "--storagectl", controller, "--port", "0", "--device", "0",
         "--type", "dvddrive", "--medium", base.ResolveStorePath("boot2docker.iso")},
        {"createmedium", "disk", "--filename", disk, "--size", std::to_string(DiskSize), "--format", "VMDK"},
        {"storageattach", base.MachineName, "--storagectl", controller, "--port", "1", "--device", "0",
         "--type", "hdd", "--medium", disk},
        {"createmedium", "disk", "--filename", seed, "--format", "VMDK", "--variant", "RawDisk", "--property",
         "RawDrive=" + base.ResolveStorePath("seed.img")},
        {"storageattach", base.MachineName, "--storagectl", controller, "--port", "2", "--device", "0",
         "--type", "hdd", "--medium", seed},
    };
    for (const auto& step : steps) {
        if (auto r = vbm(step); !r) {
            return std::unexpected(r.error());
        }
    }
    return {};
}

errors::Status VirtualBoxDriver::Start() {
    if (auto r = vbm({"startvm", base.MachineName, "--type", "headless"}); !r) {
        return std::unexpected(r.error());
    }
    if (auto s = waitForSsh(); !s) {
        return s;
    }
    // Asked for at each start, because the DHCP server may hand out another address. It has to
    // follow waitForSsh, since GetIP runs a command in the guest.
    auto ip = GetIP();
    if (!ip) {
        return std::unexpected(ip.error());
    }
    base.IPAddress = *ip;
    return {};
}

errors::Status VirtualBoxDriver::waitForSsh() {
    SshCommander ssh(*this);
    errors::Status last;
    // Makes up to 60 attempts with a one-second sleep after each failure, so giving up takes at
    // least a minute on a real clock. Every failed pass sets last, so it holds an error when the
    // loop runs out.
    for (int i = 0; i < 60; ++i) {
        auto r = ssh.run("exit 0");
        if (r) {
            return {};
        }
        last = std::unexpected(r.error());
        clock_->sleepFor(1s);
    }
    return errors::wrapped("Too many retries waiting for SSH to be available", last.error());
}

// Presses the virtual power button. Success means the request was delivered; the guest may still
// be shutting down.
errors::Status VirtualBoxDriver::Stop() {
    return done(vbm({"controlvm", base.MachineName, "acpipowerbutton"}));
}

// Cuts the power at once, without a shutdown inside the guest.
errors::Status VirtualBoxDriver::Kill() {
    return done(vbm({"controlvm", base.MachineName, "poweroff"}));
}

errors::Status VirtualBoxDriver::Restart() {
    auto state = GetState();
    if (!state) {
        return std::unexpected(state.error());
    }
    if (*state == State::Running) {
        // Kill rather than Stop, since Stop can return while the guest is still up and startvm
        // needs the VM to be off.
        if (auto s = Kill(); !s) {
            return s;
        }
    }
    return Start();
}

errors::Status VirtualBoxDriver::Remove() {
    auto state = GetState();
    if (!state) {
        return std::unexpected(state.error());
    }
    // VirtualBox does not unregister a VM that is in use, so a running or paused one is powered
    // off first.
    if (*state == State::Running || *state == State::Paused) {
        if (auto s = Kill(); !s) {
            return s;
        }
    }
    // --delete also erases the VM's files, its attached disk images included.
    return done(vbm({"unregistervm", base.MachineName, "--delete"}));
}

// The keys written here must match those SetConfigRaw reads, or a setting is lost between saving
// and loading.
errors::Result<Json> VirtualBoxDriver::GetConfigRaw() {
    Json j = Json::object();
    base.writeTo(j);
    j["CPU"] = CPU;
    j["Memory"] = Memory;
    j["DiskSize"] = DiskSize;
    j["Boot2DockerURL"] = Boot2DockerURL;
    j["HostOnlyCIDR"] = HostOnlyCIDR;
    return j;
}

errors::Status VirtualBoxDriver::SetConfigRaw(std::string_view text) {
    auto decoded = base.decodeSettings(text);
    if (!decoded) {
        return std::unexpected(decoded.error());
    }
    // The reader works on this reference, so decoded has to outlive the chain. A key that is
    // absent leaves its field as it was, which is how defaults survive.
    const Json& j = *decoded;
    return FieldReader(j)("CPU", CPU)("Memory", Memory)("DiskSize", DiskSize)(
               "Boot2DockerURL", Boot2DockerURL)("HostOnlyCIDR", HostOnlyCIDR)
        .status();
}

} // namespace lib::machine
