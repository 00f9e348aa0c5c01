// What the layer's command handlers share: the VM API client a handler opens and closes when it
// returns, and the error report a failed step ends with.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <string_view>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "tessmoor/machine/machine.h"

namespace tessmoor::cmd {

using APIFactory = std::function<lib::errors::Result<std::unique_ptr<machine::API>>()>;

// The program's VM API client.
APIFactory defaultAPIFactory();

// A VM API client, closed when it goes.
class APIClient {
public:
    explicit APIClient(std::unique_ptr<machine::API> api) : api_(std::move(api)) {}
    APIClient(APIClient&&) = default;
    APIClient& operator=(APIClient&&) = default;
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;
    ~APIClient();

    machine::API& operator*() const { return *api_; }
    machine::API* operator->() const { return api_.get(); }

private:
    std::unique_ptr<machine::API> api_;
};

// The client; when it cannot be had, "Error getting client: ERROR" on standard error and status 1.
std::expected<APIClient, lib::cli::Exit> openAPI(const APIFactory& factory);

// A run handler that opens the client, hands it to HANDLER with the operands and closes it after.
using APIHandler = std::function<lib::cli::Exit(machine::API&, const std::vector<std::string>&)>;
lib::cli::Handler withAPI(APIFactory factory, APIHandler handler);

// TEXT, a blank and the error's message at error level of the numeric-verbosity logger.
void logFailure(std::string_view text, const lib::errors::Error& err,
                std::source_location where = std::source_location::current());

// Offers the opt-in report of ERR, which the caller has already said; always status 1.
lib::cli::Exit reportAndExit(const lib::errors::Error& err);

} // namespace tessmoor::cmd
