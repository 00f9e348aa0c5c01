/*
 * Builds the delete command by describing one VM step, its messages and the DeleteHost call, and
 * handing it to runVmStep together with the caller's VmAccess.
 */
#include "tessmoor/cmd/delete.h"

#include "tessmoor/cluster/host.h"

namespace tessmoor::cmd {

lib::cli::Handler deleteHandler(VmAccess access) {
    // The handler owns its VmAccess and passes it on without moving from it, so the same handler
    // can run more than once.
    return [access = std::move(access)](lib::cli::Command& command, const std::vector<std::string>&) {
        return runVmStep(access, command,
                         {.banner = "Deleting local Kubernetes cluster...",
                          .failText = "Errors occurred deleting machine: ",
                          .done = "Machine deleted.",
                          .report = false,
                          .step = [](machine::API& api) { return cluster::DeleteHost(api); }});
    };
}

std::unique_ptr<lib::cli::Command> makeDeleteCommand(VmAccess access) {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "delete",
        .shortHelp = "Deletes a local kubernetes cluster",
        .longHelp = "Deletes a local kubernetes cluster. This command deletes the VM, and removes all\n"
                    "associated files.",
        .run = deleteHandler(std::move(access)),
    });
}

} // namespace tessmoor::cmd
