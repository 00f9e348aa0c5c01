// Headless Chromium for tests, driven over its DevTools protocol: a temporary profile, a debugging port
// chosen by the browser (read from the profile), one page target spoken to over a websocket. Every call
// waits at most its time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"
#include "lib/process/run.h"

namespace fakes::browser {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The browser's program, when one is installed.
std::optional<std::filesystem::path> chromium();

class Browser {
public:
    // Starts the browser with its profile in DIR and opens the websocket of its first page.
    static lib::errors::Result<std::unique_ptr<Browser>> start(const std::filesystem::path& dir,
                                                               std::chrono::milliseconds timeout = 30s);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Sends METHOD with PARAMS and waits for its reply (events in between are skipped); the reply's result.
    lib::errors::Result<Json> call(const std::string& method, Json params = Json::object(),
                                   std::chrono::milliseconds timeout = 10s);
    // Loads URL and waits until the page's load event.
    lib::errors::Status navigate(const std::string& url, std::chrono::milliseconds timeout = 15s);
    // The value of a JavaScript EXPRESSION in the page (promises are awaited).
    lib::errors::Result<Json> evaluate(const std::string& expression);
    // Checks EXPRESSION until it is true or the time-out passes.
    bool waitFor(const std::string& expression, std::chrono::milliseconds timeout = 5s);
    // A PNG of the page as it shows now.
    lib::errors::Result<std::string> screenshot();

private:
    struct Impl;
    explicit Browser(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace fakes::browser
