/*
 * Opens a shell, or runs one command, in the local VM over SSH: it makes a VM API client, loads
 * the VM's record, checks its driver and only then connects. Once the client exists, each return
 * goes through closeWith, so it is closed once whatever the outcome.
 */
#include "local/ssh.h"

#include "lib/log/log.h"
#include "tessmoor/cluster/query.h"

namespace pelornctl::local {

lib::cli::Exit runLocalSSH(const tessmoor::cmd::VmAccess& access, const std::vector<std::string>& args) {
    auto api = access.newClient();
    if (!api) {
        *access.err << "Error getting client: " << api.error().message() << "\n";
        return lib::cli::exitWith(1);
    }
    auto closeWith = [&](int code) {
        (void)(*api)->Close();
        return lib::cli::exitWith(code);
    };
    auto host = tessmoor::cluster::CheckIfApiExistsAndLoad(**api);
    if (!host) {
        *access.err << "Error getting host: " << host.error().message() << "\n";
        return closeWith(1);
    }
    // Such a driver is answered with a message and status 0, not treated as a failure.
    if (host->Driver->DriverName() == "none") {
        *access.out << "'none' driver does not support 'tessmoor ssh' command\n";
        return closeWith(0);
    }
    lib::log::info("Creating SSH shell");
    // Buffered text has to be out before the shell writes to the same terminal.
    access.out->flush();
    if (auto st = tessmoor::cluster::CreateSSHShell(**api, args); !st) {
        *access.out << "Error attempting to ssh/run-ssh-command\n";
        return closeWith(1);
    }
    return closeWith(0);
}

std::unique_ptr<lib::cli::Command> makeSshCommand(tessmoor::cmd::VmAccess access) {
    constexpr std::string_view sentence =
        "Log into or run a command on a machine with SSH; similar to 'machine ssh'";
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "ssh",
        .shortHelp = std::string(sentence),
        .longHelp = std::string(sentence),
        .run =
            [access = std::move(access)](lib::cli::Command&, const std::vector<std::string>& args) {
                return runLocalSSH(access, args);
            },
    });
}

} // namespace pelornctl::local
