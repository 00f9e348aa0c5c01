#include "tessmoor/cmd/common.h"

#include <iostream>

#include "constants/installation.h"
#include "lib/http/client.h"
#include "lib/log/vlog.h"
#include "lib/term/console.h"
#include "tessmoor/cmd/config/settings.h"
#include "tessmoor/cmd/util/report.h"

namespace tessmoor::cmd {

APIFactory defaultAPIFactory() {
    return [] { return machine::NewAPIClient(); };
}

APIClient::~APIClient() {
    if (api_) {
        (void)api_->Close(); // nothing is left to do about a failed close
    }
}

std::expected<APIClient, lib::cli::Exit> openAPI(const APIFactory& factory) {
    auto api = factory();
    if (!api) {
        std::cerr << "Error getting client: " << api.error().message() << "\n";
        return std::unexpected(lib::cli::exitWith(1));
    }
    return APIClient(std::move(*api));
}

lib::cli::Handler withAPI(APIFactory factory, APIHandler handler) {
    return [factory = std::move(factory),
            handler = std::move(handler)](lib::cli::Command&, const std::vector<std::string>& args) {
        auto api = openAPI(factory);
        if (!api) {
            return api.error();
        }
        return handler(**api, args);
    };
}

void logFailure(std::string_view text, const lib::errors::Error& err, std::source_location where) {
    lib::vlog::error(std::string(text) + " " + err.message(), where);
}

lib::cli::Exit reportAndExit(const lib::errors::Error& err) {
    const lib::http::Client client({.caFile = pelornctl::constants::caFile()});
    util::ReportContext context{
        .prompt = {.console = lib::term::stdoutIsConsole(),
                   .inputFd = 0,
                   .out = &std::cout,
                   .clock = &lib::sync::systemClock()},
        .endpoint = util::errorReportEndpoint(),
        .client = &client,
        .layerRoot = true,
        .storeOptIn = [] { (void)config::Set("WantReportError", "true", config::unavailableMachine()); },
    };
    return lib::cli::exitWith(util::MaybeReportErrorAndExit(err, context));
}

} // namespace tessmoor::cmd
