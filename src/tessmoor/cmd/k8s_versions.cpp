#include "tessmoor/cmd/k8s_versions.h"

#include <iostream>

#include "tessmoor/kubernetes_versions/kubernetes_versions.h"

namespace tessmoor::cmd {

std::unique_ptr<lib::cli::Command> makeGetK8sVersionsCommand() {
    constexpr std::string_view summary =
        "Gets the list of available kubernetes versions available for tessmoor";
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "get-k8s-versions",
        .shortHelp = std::string(summary),
        .longHelp = std::string(summary) + ".",
        // A list that cannot be read is only logged: the command succeeds either way.
        .run =
            [](lib::cli::Command&, const std::vector<std::string>&) {
                kubernetes_versions::PrintKubernetesVersionsFromGCS(std::cout);
                return lib::cli::Exit{};
            },
    });
}

} // namespace tessmoor::cmd
