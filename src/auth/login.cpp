#include "auth/login.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "auth/pages.h"
#include "config/config.h"
#include "constants/installation.h"
#include "lib/browser/browser.h"
#include "lib/http/server.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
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

// What one login sends out and checks on its way back: the state (RFC 6749 section 10.12) and the PKCE
// verifier (RFC 7636).
struct Secrets {
    std::string state;
    std::string verifier;
};

Result<Secrets> newSecrets(const LoginOptions& options) {
    auto state = options.newState();
    if (!state) {
        return std::unexpected(state.error());
    }
    auto verifier = lib::http::oauth2::newCodeVerifier();
    if (!verifier) {
        return std::unexpected(verifier.error());
    }
    return Secrets{std::move(*state), std::move(*verifier)};
}

// Where the callback listens: the redirect address's port on every address its host reaches, so that
// nothing else on this machine can take a redirect meant for the login.
struct Listener {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
};

Result<Listener> listenerOf(std::string_view redirect) {
    auto bad = [&] { return lib::errors::fail("invalid redirect address {}", redirect); };
    auto scheme = redirect.find("://");
    if (scheme == std::string_view::npos) {
        return bad();
    }
    auto authority = redirect.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    auto hostPort = lib::net::splitHostPort(authority);
    unsigned port = 0;
    if (!hostPort ||
        std::from_chars(hostPort->port.data(), hostPort->port.data() + hostPort->port.size(), port).ptr !=
            hostPort->port.data() + hostPort->port.size() ||
        port == 0 || port > 65535) {
        return bad();
    }
    auto hosts = lib::http::addressesOf(hostPort->host);
    if (!hosts) {
        return std::unexpected(hosts.error());
    }
    return Listener{std::move(*hosts), static_cast<std::uint16_t>(port)};
}

// One login in progress: what the callback needs from the flow.
class Flow {
public:
    Flow(const LoginOptions& options, Secrets secrets, Renderer pages)
        : options_(options), secrets_(std::move(secrets)), pages_(std::move(pages)) {}

    // Waits for the first outcome of a callback.
    Outcome wait() { return quit_.receive(); }

    std::optional<ServerResponse> callbackHandler(const ServerRequest& req) {
        // Anyone on this machine can call here: a callback without this login's state is refused and
        // changes nothing, so it can neither end the login nor spend its code.
        auto states = req.values("state");
        if ((states.empty() ? std::string() : states[0]) != secrets_.state) {
            return refused("The callback's state does not match this login");
        }
        // Only the first genuine callback decides; later ones are told and change nothing.
        if (claimed_.exchange(true)) {
            return failurePage("This login has already finished");
        }
        if (auto codes = req.values("code"); !codes.empty()) {
            return withCode(codes[0]);
        }
        if (auto descriptions = req.values("error_description"); !descriptions.empty()) {
            return finish(refused(descriptions[0].empty() ? "The authorisation server gave no reason"
                                                          : descriptions[0]),
                          {1});
        }
        return finish(refused("The callback carries neither a code nor an error"), {1});
    }

private:
    std::optional<ServerResponse> withCode(const std::string& code) {
        auto token = lib::http::oauth2::exchange(options_.client, options_.conf, code, secrets_.verifier);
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
            auto message = textOf(*data, "message").value_or("The session service gave no reason");
            print(fmt::format("Error Login: {} Status: {} \n", message, reply->statusText()));
            return finish(failurePage(message), {1});
        }
        auto loginToken = textOf(*data, "auth_token");
        if (!loginToken) {
            const std::string message = "The session reply holds no login token";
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
        return std::optional<ServerResponse>(std::move(response));
    }

    ServerResponse failurePage(const std::string& text) { return page("failure.html", {{"Error", text}}); }

    // The failure page for a callback that brings no code, its reason also on the terminal, which
    // would otherwise learn nothing of it.
    ServerResponse refused(const std::string& reason) {
        options_.stdlog(reason);
        return failurePage(reason);
    }

    ServerResponse page(const std::string& name, const TemplateData& data) {
        auto html = pages_.render(name, data);
        return {200, "text/html; charset=utf-8", html ? *html : htmlEscape(html.error().message())};
    }

    void print(const std::string& text) {
        std::ostream& out = options_.out != nullptr ? *options_.out : std::cout;
        out << text << std::flush;
    }

    const LoginOptions& options_;
    const Secrets secrets_;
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
                 util::authorizeURL(),
                 util::tokenURL(),
                 redirectAddress,
                 {"session"}},
        .sessionURL = util::sessionURL(),
        .client = util::serviceClient(),
    };
    o.openBrowser = [](const std::string& url) { (void)lib::browser::open(url); };
    o.storeToken = [](std::string_view token) { return config::Set("token", token); };
    o.newState = newState;
    o.stdlog = [](std::string_view text) { lib::log::stdlog(text); };
    return o;
}

int googleLogin(const LoginOptions& options) {
    auto secrets = newSecrets(options);
    if (!secrets) {
        options.stdlog(secrets.error().message());
        return 1;
    }
    auto extra = lib::http::oauth2::pkceParameters(secrets->verifier);
    extra.emplace_back("access_type", "offline");
    const std::string url = lib::http::oauth2::authCodeURL(options.conf, secrets->state, extra);

    auto pages = loadTemplates({"success.html", "failure.html"});
    if (!pages) {
        options.stdlog(pages.error().message());
        return 1;
    }
    Flow flow(options, std::move(*secrets), std::move(*pages));
    lib::http::Server server;
    server.handle("GET", "/google_verify",
                  [&flow](const ServerRequest& req) { return flow.callbackHandler(req); });
    // The callback's addresses are held before the browser is sent there: a port taken by another
    // program ends the login before its code can go astray.
    auto listener = listenerOf(options.conf.redirectURL);
    auto listening = listener ? server.listen(listener->hosts, listener->port)
                              : Result<void>(std::unexpected(listener.error()));
    if (!listening) {
        options.stdlog(fmt::format("listen: {}\n", listening.error().message()));
        return 1;
    }

    const std::string notice = "You will now be taken to your browser for authentication";
    options.stdlog(colourOnStdout() ? "\x1b[36m" + notice + "\x1b[0m" : notice);
    lib::sync::Clock& clock = options.clock;
    clock.sleepFor(options.pause);
    options.openBrowser(url);
    clock.sleepFor(options.pause);
    options.stdlog(fmt::format("Authentication URL: {}\n", url));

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
