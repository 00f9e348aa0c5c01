// `login`: the OAuth2 authorisation-code flow in the desktop browser. The tool opens the authorisation
// page, receives the browser's redirect on a local server (loopback port 3000), exchanges the code for
// an access token, trades that for the maker's login token at the session service and stores it under
// the setting "token".
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "lib/http/client.h"
#include "lib/http/oauth2.h"
#include "lib/sync/clock.h"

namespace pelornctl::auth {

// Everything the flow takes from outside, so tests can run it in-process against doubles. The callback
// server listens where the configuration's redirect address points.
struct LoginOptions {
    lib::http::oauth2::Config conf{};
    std::string sessionURL{};
    lib::http::Client client{};
    std::reference_wrapper<lib::sync::Clock> clock = lib::sync::systemClock();
    std::chrono::milliseconds pause{1000};            // before and after opening the browser
    std::chrono::milliseconds shutdownDeadline{5000}; // for the callback server
    std::function<void(const std::string& url)> openBrowser{};
    std::function<lib::errors::Status(std::string_view token)> storeToken{};
    std::function<lib::errors::Result<std::string>()> newState{};
    std::function<void(std::string_view)> stdlog{}; // the standard logger
    std::ostream* out = nullptr;                    // what the flow prints; standard output when null
};

// The options of a real login: the installation's services and client registration, the settings,
// the desktop browser.
LoginOptions defaultLoginOptions();

// The `login` command. OPTIONS is asked for the flow's options when the command runs.
std::unique_ptr<lib::cli::Command>
makeLoginCommand(std::function<LoginOptions()> options = defaultLoginOptions);

// The folders the pre-run makes: the settings folder and its "config" folder.
std::vector<std::string> loginDirs();
// Makes each of DIRS (mode 0777, with parents); the first that cannot be made is the run's failure.
lib::cli::Exit loginPreRun(const std::vector<std::string>& dirs);
// Runs the login; a failed login gives status 1.
lib::cli::Exit runLogin(const LoginOptions& options);

// The whole flow; returns the exit status once the callback has signalled and the server has stopped.
int googleLogin(const LoginOptions& options);

// A fresh random value for the authorisation request's state.
lib::errors::Result<std::string> newState();

} // namespace pelornctl::auth
