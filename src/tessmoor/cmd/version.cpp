/*
 * Builds the command that prints the tool's version as one line on standard output, with a
 * callback of the caller's run before it. Both steps return a default Exit.
 */
#include "tessmoor/cmd/version.h"

#include <iostream>

#include "tessmoor/version/version.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeVersionCommand(std::function<void()> disableNotice) {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "version",
        .shortHelp = "Print the version of tessmoor",
        .longHelp = "Print the version of tessmoor.",
        .persistentPreRun =
            [disableNotice = std::move(disableNotice)](lib::cli::Command&, const std::vector<std::string>&) {
                // The lambda owns the callback; an empty std::function would throw
                // std::bad_function_call here.
                disableNotice();
                return lib::cli::Exit{};
            },
        .run =
            [](lib::cli::Command&, const std::vector<std::string>&) {
                std::cout << "tessmoor version: " << version::version << "\n";
                return lib::cli::Exit{};
            },
    });
}

} // namespace tessmoor::cmd
