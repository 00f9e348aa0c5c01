/*
 * Turns a list of command lines into one exit status by way of a single SSH client: load the VM
 * record, check its driver, connect, then run the lines in turn. The loader is a parameter, and
 * ExecuteSSHCommand supplies one backed by a VM API client that it opens and closes around the
 * run.
 */
#include "util/ssh_command.h"

#include "lib/log/log.h"
#include "tessmoor/config/config.h"
#include "tessmoor/machine/machine.h"

namespace pelornctl::util {

lib::cli::Exit runSSHCommands(const LoadHost& load, const std::vector<std::string>& commands,
                              std::chrono::milliseconds connectTimeout) {
    auto host = load(tessmoor::config::GetMachineName());
    if (!host) {
        lib::log::error("Error getting client: " + host.error().message());
        return lib::cli::exitWith(1);
    }
    // A record can load without a driver, and the driver is dereferenced for the connection just
    // below.
    if (!host->Driver) {
        lib::log::error("Error creating ssh client: the VM record has no driver");
        return lib::cli::exitWith(1);
    }
    auto client = tessmoor::sshutil::NewSSHClient(*host->Driver, connectTimeout);
    if (!client) {
        lib::log::error("Error creating ssh client: " + client.error().message());
        return lib::cli::exitWith(1);
    }
    // An empty list skips the loop and gives success, but only after the VM was loaded and
    // reached.
    for (const auto& command : commands) {
        lib::log::info("Executing " + command);
        if (auto ran = tessmoor::sshutil::RunCommand(*client, command); !ran) {
            lib::log::error("Failed to execute: " + ran.error().message());
            return lib::cli::exitWith(1);
        }
    }
    return {};
}

lib::cli::Exit ExecuteSSHCommand(const std::vector<std::string>& commands) {
    auto api = tessmoor::machine::NewAPIClient();
    if (!api) {
        lib::log::error("Error getting client: " + api.error().message());
        return lib::cli::exitWith(1);
    }
    // The result is kept until the client is closed, so the close happens after a failed run too.
    // The loader borrows the client by reference and is used only during this call.
    auto end = runSSHCommands([&](const std::string& name) { return (*api)->Load(name); }, commands);
    (void)(*api)->Close();
    return end;
}

} // namespace pelornctl::util
