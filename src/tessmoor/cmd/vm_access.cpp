/*
 * Carries a VM command from its banner to its exit status. Each run opens one client and, once it
 * has one, closes it whether the step succeeds or fails.
 */
#include "tessmoor/cmd/vm_access.h"

#include "tessmoor/cmd/report_error.h"
#include "tessmoor/cmd/util/host.h"

namespace tessmoor::cmd {

int VmAccess::reportAndExit(const lib::errors::Error& err, lib::cli::Command& command) {
    return reportCommandError(err, command.root().name() == "tessmoor");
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
        // Flushed before the report runs, so the failure text comes out ahead of it.
        out << step.failText << " " << st.error().message() << "\n" << std::flush;
        (void)(*api)->Close();
        return lib::cli::exitWith(step.report ? access.report(st.error(), command) : 1);
    }
    out << step.done << "\n";
    // A failed step has returned by now, so its mount process is left running.
    if (auto killed = util::KillMountProcess(); !killed) {
        out << "Errors occurred deleting mount process:  " << killed.error().message() << "\n";
    }
    (void)(*api)->Close();
    return {};
}

} // namespace tessmoor::cmd
