/*
 * Serves one host folder over 9P and has the VM mount it, or with the kill flag ends a mount
 * process instead. The mount string is checked before a client is made; then the host is loaded
 * and two addresses are settled, the one the VM connects to and the VM's own. With those, the
 * server starts on a second thread, the VM is asked to mount, and the command blocks until the
 * server stops.
 */
#include "tessmoor/cmd/mount.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include "lib/log/vlog.h"
#include "lib/net/address.h"
#include "lib/net/tcp.h"
#include "ninep/ufs/ufs.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/cmd/util/host.h"
#include "tessmoor/config/config.h"

namespace tessmoor::cmd {
namespace {

struct MountFlags {
    std::string mountIP;
    bool isKill = false;
};

struct Folders {
    std::string host;
    std::string vm;
};

// Returns the exit as well, so a caller can log and leave in one statement.
lib::cli::Exit logged(std::string_view text) {
    lib::vlog::error(text);
    return lib::cli::exitWith(1);
}

lib::cli::Exit kill() {
    if (auto st = util::KillMountProcess(); !st) {
        std::cout << "Errors occurred deleting mount process: " << st.error().message() << "\n";
        return lib::cli::exitWith(1);
    }
    return lib::cli::exitWith(0);
}

// The mount string split at its last colon, so a drive letter stays with the host folder; a refusal
// has been printed when there is nothing.
std::optional<Folders> parseMountString(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cerr << "Please specify the directory to be mounted: \n\ttessmoor mount "
                     "HOST_MOUNT_DIRECTORY:VM_MOUNT_DIRECTORY(ex:\"/host-home:/vm-home\")\n\n";
        return std::nullopt;
    }
    const std::string& mount = args[0];
    // "C:\data:/mnt" gives "C:\data" and "/mnt". A colon in the VM path is therefore not possible:
    // "/a:/b:c" gives "/a:/b" and "c", and neither part is what was meant.
    const std::size_t colon = mount.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "Mount directory must be in the form: \n\tHOST_MOUNT_DIRECTORY:VM_MOUNT_DIRECTORY\n";
        return std::nullopt;
    }
    Folders folders{mount.substr(0, colon), mount.substr(colon + 1)};
    // With an error_code, status reports a failure here instead of throwing, so a missing folder
    // and an unreadable one can get different messages.
    std::error_code ec;
    (void)std::filesystem::status(folders.host, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        std::cerr << "Cannot find directory " << folders.host << " for mount\n";
        return std::nullopt;
    }
    if (ec) {
        std::cerr << "Error accessing directory " << folders.host << " for mount\n";
        return std::nullopt;
    }
    // Also refuses an empty VM folder, as in "/home:".
    if (!folders.vm.starts_with('/')) {
        std::cerr << "The :VM_MOUNT_DIRECTORY must be an absolute path\n";
        return std::nullopt;
    }
    return folders;
}

// The host address the VM connects to: the flag's, or the one its driver's host side has.
lib::errors::Result<std::string> hostAddress(const MountFlags& flags, const lib::machine::Host& host) {
    // An address from the flag is checked for its form only, and the driver is then not asked.
    if (!flags.mountIP.empty()) {
        if (!lib::net::isIPAddress(flags.mountIP)) {
            return lib::errors::fail("error parsing the input ip address for mount");
        }
        return flags.mountIP;
    }
    auto ip = cluster::GetVMHostIP(host);
    if (!ip) {
        return lib::errors::wrapped("Error getting the host IP address to use from within the VM",
                                    ip.error());
    }
    return ip;
}

// Serves the folder until the server stops; the VM is told of the port only once it is bound.
lib::cli::Exit serveAndMount(machine::API& api, const Folders& folders, const std::string& address,
                             const std::string& vmAddress) {
    std::cout << "Mounting " << folders.host << " into " << folders.vm << " on the tessmoor VM\n"
              << "This daemon process needs to stay alive for the mount to still be accessible...\n"
              << std::flush;
    // Port 0 lets the system choose a free port; localPort reads back which one it was.
    auto listener = lib::net::listenTcp(address, 0);
    if (!listener) {
        return logged("Error finding port for mount: " + listener.error().message());
    }
    const std::string port = std::to_string(listener->localPort());
    // Any verbosity of 1 or more becomes 1, so the server only knows debugging on or off.
    const int debuglevel = lib::vlog::verbosity() >= 1 ? 1 : 0;
    // Only the VM may connect: the protocol has no authentication of its own.
    auto ufs = ninep::ufs::NewServer(debuglevel, folders.host, vmAddress);
    // The thread uses ufs and listener by reference. It is declared after them, so it is joined
    // before either is destroyed. Serving has to run beside MountHost, since the VM connects back
    // while it mounts.
    std::jthread server([&] { ninep::ufs::Serve(*ufs, *listener); });
    if (auto mounted = cluster::MountHost(api, folders.vm, address, port); !mounted) {
        std::cout << mounted.error().message() << "\n";
        // Has to come before the return: the jthread's destructor joins, and would wait on a
        // server that was still running.
        ufs->Stop();
        return lib::cli::exitWith(1);
    }
    server.join();
    return lib::cli::exitWith(0);
}

lib::cli::Exit run(const MountFlags& flags, const ClientMaker& newClient,
                   const std::vector<std::string>& args) {
    if (flags.isKill) {
        return kill();
    }
    auto folders = parseMountString(args);
    if (!folders) {
        return lib::cli::exitWith(1);
    }
    auto api = newClient();
    if (!api) {
        std::cerr << "Error getting client: " << api.error().message() << "\n";
        return lib::cli::exitWith(1);
    }
    // Closes the client on each return below, including after a long serve. It is declared after
    // api, so Close runs while the client still exists.
    struct Closer {
        machine::API& api;
        ~Closer() { (void)api.Close(); }
    } closer{**api};
    auto host = (*api)->Load(config::GetMachineName());
    if (!host) {
        return logged("Error loading api: " + host.error().message());
    }
    // Checked before the driver is asked for any address; the command ends with status 0, as this
    // is not treated as a failure.
    if (host->DriverName == "none") {
        std::cout << "'none' driver does not support 'tessmoor mount' command\n";
        return lib::cli::exitWith(0);
    }
    auto address = hostAddress(flags, *host);
    if (!address) {
        return logged(address.error().message());
    }
    auto vmAddress = host->Driver->GetIP();
    if (!vmAddress) {
        return logged("Error getting the VM's IP address: " + vmAddress.error().message());
    }
    return serveAndMount(**api, *folders, *address, *vmAddress);
}

} // namespace

std::unique_ptr<lib::cli::Command> makeMountCommand(ClientMaker newClient) {
    // The parsed flags and the run closure share this object, which has to live as long as the
    // command does.
    auto flags = std::make_shared<MountFlags>();
    auto command = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "mount [flags] MOUNT_DIRECTORY(ex:\"/home\")",
        .shortHelp = "Mounts the specified directory into tessmoor",
        .longHelp = "Mounts the specified directory into tessmoor.",
        .run = [flags, newClient = std::move(newClient)](
                   lib::cli::Command&,
                   const std::vector<std::string>& args) { return run(*flags, newClient, args); },
    });
    command->flags().addString(flags->mountIP, "ip", 0, "",
                               "Specify the ip that the mount should be setup on");
    command->flags().addBool(flags->isKill, "kill", 0, false,
                             "Kill the mount process spawned by tessmoor start");
    return command;
}

// True only when the first argument is mount and the variable holds exactly "true". The null test
// comes before the string_view is made, which may not be built from a null pointer.
bool isMountChild(const std::vector<std::string>& args) {
    const char* mark = std::getenv(std::string(ChildProcessVar).c_str());
    return !args.empty() && args.front() == "mount" && mark != nullptr && std::string_view(mark) == "true";
}

} // namespace tessmoor::cmd
