/*
 * Gives command handlers an open VM API client and turns their failures into exit values. withAPI
 * wraps a handler so that each call makes its own client through openAPI, runs the handler and
 * closes the client as the wrapper returns.
 */
#include "tessmoor/cmd/common.h"

#include <iostream>

#include "lib/log/vlog.h"
#include "tessmoor/cmd/report_error.h"

namespace tessmoor::cmd {

APIFactory defaultAPIFactory() {
    return [] { return machine::NewAPIClient(); };
}

// A moved-from client holds null, so moving one out of openAPI closes the API once, at its last
// owner.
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
        // The first * unwraps the expected and the second the client; the reference is good only
        // until this call ends.
        return handler(**api, args);
    };
}

void logFailure(std::string_view text, const lib::errors::Error& err, std::source_location where) {
    lib::vlog::error(std::string(text) + " " + err.message(), where);
}

lib::cli::Exit reportAndExit(const lib::errors::Error& err) {
    // These commands run only under the layer's own root.
    return lib::cli::exitWith(reportCommandError(err, true));
}

} // namespace tessmoor::cmd
