#include "tessmoor/cmd/vm_access.h"

#include "constants/installation.h"
#include "lib/http/client.h"
#include "lib/term/console.h"
#include "tessmoor/cmd/config/machine.h"
#include "tessmoor/cmd/config/settings.h"
#include "tessmoor/cmd/util/host.h"
#include "tessmoor/cmd/util/report.h"

namespace tessmoor::cmd {

int VmAccess::reportAndExit(const lib::errors::Error& err, lib::cli::Command& command) {
    const lib::http::Client client(lib::http::Options{.caFile = pelornctl::constants::caFile(),
                                                      .connectTimeout = std::chrono::seconds(10),
                                                      .timeout = std::chrono::seconds(30)});
    util::ReportContext context;
    context.prompt.console = lib::term::stdoutIsConsole();
    context.prompt.out = &std::cout;
    context.prompt.clock = &lib::sync::systemClock();
    context.endpoint = util::errorReportEndpoint();
    context.client = &client;
    context.layerRoot = command.root().name() == "tessmoor";
    // A failure to store the opt-in does not stop the report.
    context.storeOptIn = [] { (void)config::Set("WantReportError", "true", config::unavailableMachine()); };
    return util::MaybeReportErrorAndExit(err, context);
}

lib::cli::Exit runVmStep(const VmAccess& access, lib::cli::Command& command, const VmStep& step) {
    std::ostream& out = *access.out;
    out << step.banner << "\n";
    auto api = access.newClient();
    if (!api) {
        *access.err << "Error getting client: " << api.error().message() << "\n";
        return lib::cli::exitWith(1);
    }
    auto st = step.step(**api);
    if (!st) {
        out << step.failText << " " << st.error().message() << "\n" << std::flush;
        (void)(*api)->Close();
        return lib::cli::exitWith(step.report ? access.report(st.error(), command) : 1);
    }
    out << step.done << "\n";
    if (auto killed = util::KillMountProcess(); !killed) {
        out << "Errors occurred deleting mount process:  " << killed.error().message() << "\n";
    }
    (void)(*api)->Close();
    return {};
}

} // namespace tessmoor::cmd
