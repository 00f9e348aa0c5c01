// The opt-in error report of the local-cluster commands: after a command step has failed for good and
// said so, the error may be sent, with the stack where it was wrapped, to an error-reporting service.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/client.h"
#include "lib/sync/clock.h"

namespace tessmoor::cmd::util {

// The error's whole message, then one "\tat NAME(FILE:LINE)" line per recorded frame.
lib::errors::Result<std::string> FormatError(const lib::errors::Error* err);
// {"message":…,"serviceContext":{"service":…,"version":…}}
lib::errors::Result<std::string> MarshallError(std::string_view message, std::string_view service,
                                               std::string_view version);
// POSTs BODY; only status 200 is success. No text of an error names the query (the key).
lib::errors::Status UploadError(const std::string& body, const std::string& endpoint,
                                const lib::http::Client& client);
lib::errors::Status ReportError(const lib::errors::Error* err, const std::string& endpoint,
                                const lib::http::Client& client);

// The report address from the installation settings, the key in its query.
std::string errorReportEndpoint();

struct PromptOptions {
    bool console = false; // whether standard output is a console
    int inputFd = 0;
    std::ostream* out = nullptr;
    lib::sync::Clock* clock = nullptr;
    std::chrono::nanoseconds limit = std::chrono::seconds(30);
};

// Asks whether to send reports; true means yes. No console, the end of input, no answer within the
// limit or an answer that is neither yes nor no all mean no.
bool PromptUserForAccept(const PromptOptions& options);

struct ReportContext {
    PromptOptions prompt;
    std::string endpoint;
    const lib::http::Client* client = nullptr;
    // The root the user ran: the opt-out line of the banner names what works there.
    bool layerRoot = true;
    // Stores the opt-in; its failure does not stop the report.
    std::function<void()> storeOptIn;
};

// Reports ERR when the user has opted in or accepts now. Always status 1.
int MaybeReportErrorAndExit(const lib::errors::Error& err, const ReportContext& context);

} // namespace tessmoor::cmd::util
