/*
 * Gathers what the opt-in error report needs, namely an HTTP client with the installation's CA
 * file, the console, the endpoint and a way to store the opt-in, then passes the failure on and
 * returns the resulting status.
 */
#include "tessmoor/cmd/report_error.h"

#include <chrono>

#include "constants/installation.h"
#include "lib/http/client.h"
#include "lib/term/console.h"
#include "tessmoor/cmd/config/machine.h"
#include "tessmoor/cmd/config/settings.h"
#include "tessmoor/cmd/util/report.h"

namespace tessmoor::cmd {

int reportCommandError(const lib::errors::Error& err, bool layerRoot, std::ostream& out,
                       lib::sync::Clock& clock) {
    using namespace std::chrono_literals;
    // Declared before the context, which only points to it, so it stays alive throughout the
    // report call.
    const lib::http::Client client(
        lib::http::Options{.caFile = pelornctl::constants::caFile(), .connectTimeout = 10s, .timeout = 30s});
    const util::ReportContext context{
        .prompt = {.console = lib::term::stdoutIsConsole(), .inputFd = 0, .out = &out, .clock = &clock},
        .endpoint = util::errorReportEndpoint(),
        .client = &client,
        .layerRoot = layerRoot,
        // A failure to store the opt-in does not stop the report.
        .storeOptIn = [] { (void)config::Set("WantReportError", "true", config::unavailableMachine()); },
    };
    return util::MaybeReportErrorAndExit(err, context);
}

} // namespace tessmoor::cmd
