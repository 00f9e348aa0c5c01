/*
 * Finds the configured machine, asks its driver for state and addresses, and runs commands or
 * shells against it. The functions that need a loaded host start from CheckIfApiExistsAndLoad,
 * which turns an absent machine into an error, while GetHostStatus does its own lookup and reports
 * absence as a state. MountHost relies on GetVMHostIP for the address at which the VM reaches the
 * host, and that uses getIPForInterface for drivers without a fixed address. Failures travel back
 * as Result errors, often gaining a prefix at each layer, so a message reads from the outer step
 * to the inner one.
 */
#include "tessmoor/cluster/query.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <iostream>
#include <regex>

#include "lib/log/vlog.h"
#include "lib/machine/commander.h"
#include "lib/machine/shell.h"
#include "lib/machine/vboxmanage.h"
#include "lib/machine/winreg.h"
#include "lib/process/run.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"
#include "tessmoor/cluster/commands.h"
#include "tessmoor/config/config.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cluster {
namespace {

namespace errors = lib::errors;
namespace vm = lib::machine;

// Gives an empty string both when nothing matches and when the group matched no characters, so
// callers take an empty result to mean that the setting is missing.
std::string firstGroup(const std::string& text, const std::regex& pattern) {
    std::smatch m;
    return std::regex_search(text, m, pattern) ? m[1].str() : std::string();
}

} // namespace

Result<std::string> GetHostStatus(machine::API& api) {
    const std::string name = config::GetMachineName();
    auto exists = api.Exists(name);
    if (!exists) {
        return errors::wrapped(fmt::format("Error checking that api exists for: {}", name), exists.error());
    }
    // A machine that does not exist is an ordinary answer here, not an error: the caller gets the
    // name of State::None. CheckIfApiExistsAndLoad fails in the same situation.
    if (!*exists) {
        return std::string(vm::stateName(vm::State::None));
    }
    auto host = api.Load(name);
    if (!host) {
        return errors::wrapped(fmt::format("Error loading api for: {}", name), host.error());
    }
    auto state = host->Driver->GetState();
    if (!state) {
        return errors::wrapped("Error getting host state", state.error());
    }
    return std::string(vm::stateName(*state));
}

Result<vm::Host> CheckIfApiExistsAndLoad(machine::API& api) {
    const std::string name = config::GetMachineName();
    auto exists = api.Exists(name);
    if (!exists) {
        return errors::wrapped(fmt::format("Error checking that api exists for: {}", name), exists.error());
    }
    if (!*exists) {
        return errors::fail("Machine does not exist for api.Exists({})", name);
    }
    auto host = api.Load(name);
    if (!host) {
        return errors::wrapped(fmt::format("Error loading api for: {}", name), host.error());
    }
    return host;
}

Result<std::string> GetHostDriverIP(machine::API& api) {
    auto host = CheckIfApiExistsAndLoad(api);
    if (!host) {
        return std::unexpected(host.error());
    }
    auto ip = host->Driver->GetIP();
    if (!ip) {
        return errors::wrapped("Error getting IP", ip.error());
    }
    // The 16 bytes of an in6_addr hold an address of either family. The parsed form is thrown
    // away: the two calls only check the text, which is then returned as the driver gave it.
    in6_addr buf{};
    if (inet_pton(AF_INET, ip->c_str(), &buf) != 1 && inet_pton(AF_INET6, ip->c_str(), &buf) != 1) {
        return errors::fail("Error parsing IP");
    }
    return ip;
}

Result<std::string> GetStellandStatus(machine::API& api) {
    auto host = CheckIfApiExistsAndLoad(api);
    if (!host) {
        return std::unexpected(host.error());
    }
    auto out = RunCommand(*host, stellandStatusCommand(), false);
    if (!out) {
        return std::unexpected(out.error());
    }
    // Trimming comes first because the comparison below is exact: a line break after "Running"
    // would otherwise make it an unrecognized status.
    std::string status(lib::text::trim(*out));
    if (status == "Running" || status == "Stopped") {
        return status;
    }
    return errors::fail("Error: Unrecognize output from GetStellandStatus: {}", status);
}

Result<std::string> GetHostLogs(machine::API& api, bool follow) {
    auto host = CheckIfApiExistsAndLoad(api);
    if (!host) {
        return errors::wrapped("Error checking that api exists and loading it", host.error());
    }
    auto command = GetLogsCommand(follow);
    if (!command) {
        return errors::wrapped("Error getting logs command", command.error());
    }
    // Following hands the command to vm::shell and returns an empty string on success, so only the
    // call without follow gives the caller log text.
    if (follow) {
        if (auto s = vm::shell(*host->Driver, {*command}); !s) {
            return errors::wrapped("error ssh shell", s.error());
        }
        return std::string();
    }
    return RunCommand(*host, *command, false);
}

Status MountHost(machine::API& api, const std::string& path, const std::optional<std::string>& ip,
                 const std::string& port) {
    auto host = CheckIfApiExistsAndLoad(api);
    if (!host) {
        return errors::wrapped("Error checking that api exists and loading it", host.error());
    }
    std::string address;
    if (ip) {
        address = *ip;
    } else {
        auto found = GetVMHostIP(*host);
        if (!found) {
            return errors::wrapped("Error getting the host IP address to use from within the VM",
                                   found.error());
        }
        address = *found;
    }
    // One commander runs both commands, and the cleanup for this path has to come before the
    // mount. Its result is dropped, whereas a failure of the mount itself is returned.
    vm::SshCommander commander(*host->Driver);
    (void)commander.run(GetMountCleanupCommand(path)); // the folder need not be mounted
    auto mount = GetMountCommand(address, path, port);
    if (!mount) {
        return errors::wrapped("Error getting mount command", mount.error());
    }
    auto ran = commander.run(*mount);
    if (!ran) {
        return std::unexpected(ran.error());
    }
    return {};
}

Result<std::map<std::string, std::string>> GetHostDockerEnv(machine::API& api) {
    auto host = CheckIfApiExistsAndLoad(api);
    if (!host) {
        return errors::wrapped("Error checking that api exists and loading it", host.error());
    }
    auto ip = host->Driver->GetIP();
    if (!ip) {
        return errors::wrapped("Error getting ip from host", ip.error());
    }
    std::string url = vm::engineURL(*ip);
    // The Docker client reads these three variables: any non-empty DOCKER_TLS_VERIFY turns
    // verification on, and DOCKER_CERT_PATH names the directory that holds its certificates and
    // key.
    return std::map<std::string, std::string>{{"DOCKER_TLS_VERIFY", "1"},
                                              {"DOCKER_HOST", url},
                                              {"DOCKER_CERT_PATH", constants::MakeTmoorPath({"certs"})}};
}

Result<std::string> getIPForInterface(const std::string& name) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        return errors::fail("Error finding IPV4 address for {}", name);
    }
    std::string found;
    // The list has one entry per address, so an interface can appear several times with different
    // families. Entries without an address have a null ifa_addr, which must be tested before the
    // family is read. The first IPv4 entry wins.
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == name && a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            found = text;
            break;
        }
    }
    // The text was copied into found, so the list can be released here, ahead of the check that
    // may return an error.
    freeifaddrs(all);
    if (found.empty()) {
        return errors::fail("Error finding IPV4 address for {}", name);
    }
    return found;
}

Result<std::string> GetVMHostIP(const vm::Host& host) {
    const std::string& driver = host.DriverName;
    // For kvm and xhyve the host's address is a constant, so no interface is looked up. The other
    // two drivers first work out an adapter name and then ask the system for its IPv4 address.
    if (driver == "kvm") {
        return std::string("192.168.42.1");
    }
    if (driver == "xhyve") {
        return std::string("192.168.64.1");
    }
    std::string adapter;
    if (driver == "hyperv") {
        // Reads the switch name out of the driver's raw JSON text. The lazy group stops at the
        // first quote followed by a comma, so "VSwitch": "Lab", yields Lab and the adapter name
        // becomes vEthernet (Lab).
        std::string sw = firstGroup(host.RawDriver, std::regex("\"VSwitch\": \"(.*?)\","));
        if (sw.empty()) {
            return errors::fail("Error getting VM/Host IP address: the VM's settings name no virtual switch");
        }
        adapter = "vEthernet (" + sw + ")";
    } else if (driver == "virtualbox") {
        auto out = lib::machine::vbm({"showvminfo", config::GetMachineName(), "--machinereadable"});
        if (!out) {
            return errors::wrapped("Error running vboxmanage command", out.error());
        }
        // The machine-readable output has key="value" lines. Only the adapter of the VM's second
        // network card is looked for, so a host-only adapter on another card does not count.
        adapter = firstGroup(*out, std::regex("hostonlyadapter2=\"(.*?)\""));
        if (adapter.empty()) {
            return errors::fail("Error getting VM/Host IP address: the VM has no host-only adapter");
        }
    } else {
        return errors::fail("Error, attempted to get host ip address for unsupported driver");
    }
    auto ip = getIPForInterface(adapter);
    if (!ip) {
        return errors::wrapped("Error getting VM/Host IP address", ip.error());
    }
    return ip;
}

Status CreateSSHShell(machine::API& api, const std::vector<std::string>& args) {
    auto host = CheckIfApiExistsAndLoad(api);
    if (!host) {
        return errors::wrapped("Error checking if api exist and loading it", host.error());
    }
    auto state = host->Driver->GetState();
    if (!state) {
        return errors::wrapped("Error getting state of host", state.error());
    }
    // A shell needs a running VM, so any other state is refused here with the machine's name,
    // before vm::shell is tried.
    if (*state != vm::State::Running) {
        return errors::fail("Error: Cannot run ssh command: Host {} is not running",
                            lib::text::quote(config::GetMachineName()));
    }
    return vm::shell(*host->Driver, args);
}

std::optional<int> EnsureTessmoorRunningOrExit(machine::API& api, int exitStatus) {
    auto status = GetHostStatus(api);
    if (!status) {
        // When the state cannot be read the result is 1, whatever exitStatus the caller passed. A
        // missing machine does not come this way: GetHostStatus reports it as a state, so it ends
        // below as not running.
        lib::vlog::error("Error getting machine status:" + status.error().message());
        return 1;
    }
    if (*status == vm::stateName(vm::State::Running)) {
        return std::nullopt;
    }
    std::cerr << "tessmoor is not currently running so the service cannot be accessed\n";
    return exitStatus;
}

Result<std::string> RunCommand(vm::Host& h, const std::string& command, bool sudo) {
    // With the driver "none" the command runs on this computer instead of over SSH. It is one
    // argument to bash -c, so pipes and quotes work, and sudo starts that bash, so the whole line
    // runs with raised rights.
    if (h.DriverName == "none") {
        lib::process::Command c;
        c.program = sudo ? "sudo" : "/bin/bash";
        c.args = sudo ? std::vector<std::string>{"/bin/bash", "-c", command}
                      : std::vector<std::string>{"-c", command};
        c.stdoutMode = lib::process::Output::Capture;
        c.stderrMode = lib::process::Output::Capture;
        auto outcome = lib::process::run(c);
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
        // The process started but did not end well: what it wrote, standard output first and then
        // standard error, becomes the prefix of the error.
        if (auto s = outcome->status(); !s) {
            return errors::wrapped(outcome->out + outcome->err, s.error());
        }
        return outcome->out;
    }
    vm::SshCommander commander(*h.Driver);
    auto out = commander.run(command);
    if (!out) {
        return errors::wrapped("", out.error());
    }
    return out;
}

std::string detectVBoxManageCmd() {
    // The registry lookup is handed over as a callback. Its error becomes an empty optional, since
    // findVBoxInstallDirInRegistry has already logged the reason.
    return vm::findVBoxManage([]() -> std::optional<std::string> {
        auto dir = findVBoxInstallDirInRegistry();
        return dir ? std::optional<std::string>(*dir) : std::nullopt;
    });
}

Result<std::string> findVBoxInstallDirInRegistry() {
    auto dir = vm::localMachineString("SOFTWARE\\Oracle\\VirtualBox", "InstallDir");
    if (dir) {
        return dir;
    }
    // Tells two cases apart: the VirtualBox key itself is missing, or the read of InstallDir
    // failed in some other way.
    std::string text =
        dir.error().is(vm::RegistryKeyMissing)
            ? fmt::format(
                  "Can't find VirtualBox registry entries, is VirtualBox really installed properly? {}",
                  dir.error().message())
            : fmt::format(
                  "Can't find InstallDir registry key within VirtualBox registries entries, is VirtualBox "
                  "really installed properly? {}",
                  dir.error().message());
    lib::vlog::error(text);
    // The text goes in as an argument and not as the format string, because braces in the
    // registry's message would otherwise be read as placeholders.
    return errors::fail("{}", text);
}

} // namespace tessmoor::cluster
