#include "auth/login.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "auth/pages.h"
#include "config/config.h"
#include "constants/installation.h"
#include "lib/browser/browser.h"
#include "lib/http/server.h"
#include "lib/log/log.h"
#include "lib/sync/oneshot.h"
#include "util/services.h"

namespace pelornctl::auth {

using lib::errors::Error;
using lib::errors::Result;
using lib::http::ServerRequest;
using lib::http::ServerResponse;

namespace {

// How a callback ended the login. IMMEDIATE ends it at once, without the server's shutdown, as
// failures that already wrote their own message do.
struct Outcome {
    int status = 0;
    bool immediate = false;
};

const std::string redirectAddress = "http://localhost:3000/google_verify";

bool colourOnStdout() {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

// The session service's reply: its "data" object (empty when absent or null).
Result<nlohmann::json> decodeSession(std::string_view body) {
    auto parsed = lib::http::parseJson(body);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    if (!parsed->is_object()) {
        return lib::errors::fail("cannot decode {} into the session reply", parsed->type_name());
    }
    auto data = parsed->find("data");
    if (data == parsed->end() || data->is_null()) {
        return nlohmann::json::object();
    }
    if (!data->is_object()) {
        return lib::errors::fail("cannot decode {} into the session reply's data", data->type_name());
    }
    return nlohmann::json(*data);
}

std::optional<std::string> textOf(const nlohmann::json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// One login in progress: what the callback needs from the flow.
class Flow {
public:
    Flow(const LoginOptions& options, std::string state, Renderer pages)
        : options_(options), state_(std::move(state)), pages_(std::move(pages)) {}

    // Waits for the first outcome of a callback.
    Outcome wait() { return quit_.receive(); }

    std::optional<ServerResponse> callbackHandler(const ServerRequest& req) {
        // Only the first callback decides; later ones are told and change nothing.
        if (claimed_.exchange(true)) {
            return failurePage("this login has already finished");
        }
        auto states = req.values("state");
        if ((states.empty() ? std::string() : states[0]) != state_) {
            return finish(failurePage("the login's state does not match; run pelornctl login again"), {1});
        }
        if (auto codes = req.values("code"); !codes.empty()) {
            return withCode(codes[0]);
        }
        if (auto descriptions = req.values("error_description"); !descriptions.empty()) {
            return finish(failurePage(descriptions[0]), {1});
        }
        return finish(failurePage("the callback carries neither a code nor an error"), {1});
    }

private:
    std::optional<ServerResponse> withCode(const std::string& code) {
        auto token = lib::http::oauth2::exchange(options_.client, options_.conf, code);
        if (!token) {
            options_.stdlog(token.error().message());
            quit_.send({1, true});
            return std::nullopt;
        }
        auto reply = options_.client.send(
            lib::http::Request::get(options_.sessionURL).jsonType().bearer(token->accessToken));
        Result<nlohmann::json> data = reply ? decodeSession(reply->body) : std::unexpected(reply.error());
        if (!data) {
            Error errors[] = {data.error()};
            auto list = lib::errors::formatList(errors);
            print(fmt::format("Error Login: {}", list));
            return finish(failurePage(fmt::format("Error: {}", list)), {1});
        }
        if (reply->status != 200) {
            auto message = textOf(*data, "message").value_or("the session service gave no reason");
            print(fmt::format("Error Login: {} Status: {} \n", message, reply->statusText()));
            return finish(failurePage(message), {1});
        }
        auto loginToken = textOf(*data, "auth_token");
        if (!loginToken) {
            const std::string message = "the session reply holds no login token";
            print(fmt::format("Error Login: {} Status: {} \n", message, reply->statusText()));
            return finish(failurePage(message), {1});
        }
        if (auto stored = options_.storeToken(*loginToken); !stored) {
            print(fmt::format("Error Saving Token: {} \n", stored.error().message()));
            quit_.send({1, true});
            return std::nullopt;
        }
        print("Login Success!\n");
        return finish(page("success.html", {}), {0});
    }

    // The page goes back to the browser before the main task shuts the server down: the shutdown waits
    // for requests in progress.
    std::optional<ServerResponse> finish(ServerResponse response, Outcome outcome) {
        quit_.send(outcome);
        return response;
    }

    ServerResponse failurePage(const std::string& text) { return page("failure.html", {{"Error", text}}); }

    ServerResponse page(const std::string& name, const TemplateData& data) {
        auto html = pages_.render(name, data);
        return {200, "text/html; charset=utf-8", html ? *html : htmlEscape(html.error().message())};
    }

    void print(const std::string& text) {
        std::ostream& out = options_.out != nullptr ? *options_.out : std::cout;
        out << text << std::flush;
    }

    const LoginOptions& options_;
    const std::string state_;
    const Renderer pages_;
    std::atomic<bool> claimed_ = false;
    lib::sync::OneShot<Outcome> quit_;
};

} // namespace

std::vector<std::string> loginDirs() {
    return {config::GetPelornpath(), config::MakePelornPath({"config"})};
}

lib::cli::Exit loginPreRun(const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return lib::cli::failure(Error(fmt::format("mkdir {}: {}", dir, ec.message())));
        }
    }
    return {};
}

lib::cli::Exit runLogin(const LoginOptions& options) {
    return lib::cli::exitWith(googleLogin(options));
}

std::unique_ptr<lib::cli::Command> makeLoginCommand(std::function<LoginOptions()> options) {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "login",
        .shortHelp = constants::PelornURL() + " login",
        .persistentPreRun = [](lib::cli::Command&,
                               const std::vector<std::string>&) { return loginPreRun(loginDirs()); },
        .run = [options = std::move(options)](
                   lib::cli::Command&, const std::vector<std::string>&) { return runLogin(options()); },
    });
}

Result<std::string> newState() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return lib::errors::fail("secure random source failed");
    }
    std::string out;
    for (unsigned char b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

LoginOptions defaultLoginOptions() {
    LoginOptions o{
        .conf = {constants::ostrelClientID(),
                 constants::ostrelClientSecret(),
                 util::AuthorizeURL(),
                 util::TokenURL(),
                 redirectAddress,
                 {"session"}},
        .sessionURL = util::SessionURL(),
        .client = util::ServiceClient(),
    };
    o.openBrowser = [](const std::string& url) { (void)lib::browser::open(url); };
    o.storeToken = [](std::string_view token) { return config::Set("token", token); };
    o.newState = newState;
    o.stdlog = [](std::string_view text) { lib::log::stdlog(text); };
    return o;
}

int googleLogin(const LoginOptions& options) {
    auto state = options.newState();
    if (!state) {
        options.stdlog(state.error().message());
        return 1;
    }
    const std::string url =
        lib::http::oauth2::authCodeURL(options.conf, *state, {{"access_type", "offline"}});

    const std::string notice = "You will now be taken to your browser for authentication";
    options.stdlog(colourOnStdout() ? "\x1b[36m" + notice + "\x1b[0m" : notice);
    lib::sync::Clock& clock = options.clock;
    clock.sleepFor(options.pause);
    options.openBrowser(url);
    clock.sleepFor(options.pause);
    options.stdlog(fmt::format("Authentication URL: {}\n", url));

    auto pages = loadTemplates({"success.html", "failure.html"});
    if (!pages) {
        options.stdlog(pages.error().message());
        return 1;
    }
    Flow flow(options, *state, std::move(*pages));
    lib::http::Server server;
    server.handle("GET", "/google_verify",
                  [&flow](const ServerRequest& req) { return flow.callbackHandler(req); });
    if (auto listening = server.listen("127.0.0.1", options.port); !listening) {
        // No callback can arrive: the login cannot succeed.
        options.stdlog(fmt::format("listen: {}\n", listening.error().message()));
        return 1;
    }

    Outcome outcome = flow.wait();
    if (outcome.immediate) {
        return outcome.status;
    }
    if (auto stopped = server.shutdown(options.shutdownDeadline); !stopped) {
        options.stdlog("Server Shutdown:" + stopped.error().message());
        return 1;
    }
    options.stdlog("Server closed");
    return outcome.status;
}

} // namespace pelornctl::auth
