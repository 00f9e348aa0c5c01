/*
 * Builds the `stop` command from one reusable handler, which passes the VM access, the texts to
 * print and the StopHost step to runVmStep.
 */
#include "tessmoor/cmd/stop.h"

#include "tessmoor/cluster/host.h"

namespace tessmoor::cmd {

lib::cli::Handler stopHandler(VmAccess access) {
    // The handler owns its copy of the access, so it can run after the caller's object is gone.
    return [access = std::move(access)](lib::cli::Command& command, const std::vector<std::string>&) {
        // The report flag sends a failed stop to the error report. Tests compare these texts
        // exactly, including the two spaces that follow "machine:" in the output.
        return runVmStep(access, command,
                         {.banner = "Stopping local Kubernetes cluster...",
                          .failText = "Error stopping machine: ",
                          .done = "Machine stopped.",
                          .report = true,
                          .step = [](machine::API& api) { return cluster::StopHost(api); }});
    };
}

std::unique_ptr<lib::cli::Command> makeStopCommand(VmAccess access) {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "stop",
        .shortHelp = "Stops a running local kubernetes cluster",
        .longHelp = "Stops a local kubernetes cluster running in Virtualbox. This command stops the VM\n"
                    "itself, leaving all files intact. The cluster can be started again with the \"start\" "
                    "command.",
        .run = stopHandler(std::move(access)),
    });
}

} // namespace tessmoor::cmd
