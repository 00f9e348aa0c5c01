/*
 * Builds the `ssh-key` command, which puts a path together from the tessmoor folder and the
 * current machine name and prints it.
 */
#include "tessmoor/cmd/ssh_key.h"

#include <iostream>

#include "tessmoor/config/config.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeSshKeyCommand() {
    constexpr std::string_view summary = "Retrieve the ssh identity key path of the specified cluster";
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "ssh-key",
        .shortHelp = std::string(summary),
        .longHelp = std::string(summary) + ".",
        // The path only: whether a VM or its key exists is not asked.
        .run =
            [](lib::cli::Command&, const std::vector<std::string>&) {
                // The name is asked for on each run, not when the command is built; for a machine
                // `dev` the path ends in the parts machines, dev, id_rsa.
                std::cout << constants::MakeTmoorPath({"machines", config::GetMachineName(), "id_rsa"})
                          << "\n";
                return lib::cli::Exit{};
            },
    });
}

} // namespace tessmoor::cmd
