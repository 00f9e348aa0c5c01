// The maker's web services as one test double on loopback over TLS: the OAuth2 authorisation and token
// endpoints, the account session, the data query, the local-development registration and the release
// catalogue. Each route answers as the real service does by default, records every request, and can be
// scripted per test (a fixed reply, a delay).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/run.h"

namespace fakes {

enum class Route { Authorise, Token, Session, Query, LocalDev, Releases, ErrorReport };

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

struct Recorded {
    std::string method;
    std::string path;
    std::string query; // the raw query text
    std::multimap<std::string, std::string> params;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    std::string param(const std::string& name) const;
};

// How the authorisation endpoint redirects the browser back.
struct Authorisation {
    std::optional<std::string> code;             // default: the double's code
    std::optional<std::string> errorDescription; // added when set
    std::optional<std::string> state;            // default: the state the request carried
};

class MakerServices {
public:
    // Starts the services on 127.0.0.1 with a certificate issued by a fresh test CA in DIR.
    explicit MakerServices(const std::filesystem::path& dir);
    ~MakerServices();
    MakerServices(const MakerServices&) = delete;
    MakerServices& operator=(const MakerServices&) = delete;

    // "https://localhost:<port>": every service answers below it.
    std::string baseURL() const;
    int port() const { return port_; }
    const std::filesystem::path& caFile() const;
    // The installation settings that point the tool at this double (service addresses, client
    // registration, CA file, application domain).
    std::vector<std::pair<std::string, std::string>> environment() const;
    // Options for a run of the built program against this double, its home folder (and with it the
    // settings, the kubeconfig and the local cluster's folder) inside HOME.
    RunOptions runOptions(const std::filesystem::path& home) const;

    // The registration and values the default behaviour checks and hands out.
    std::string clientID = "0b5f3f4e-1c2d-4e6f-8a9b-0c1d2e3f4a5b";
    std::string clientSecret = "test-secret-26-characters!";
    std::string redirectURI = "http://localhost:3000/google_verify";
    std::string code = "auth-code-1";
    std::string accessToken = "access-token-1";
    std::string loginToken = "login-token-1";
    std::string appDomain = "apps.pelorn.test";

    // Default behaviours. Authorise: redirect as set here; a code issued for a PKCE challenge is exchanged
    // only with its verifier. Query: the rows, filtered by nothing, for a
    // request with the login token. LocalDev: HostName from the address. Releases: this array.
    void setAuthorisation(Authorisation a);
    void setRows(nlohmann::json rows);
    void setReleases(nlohmann::json releases);
    void setHostName(std::string hostName);

    // A fixed reply that replaces the route's default behaviour; clearReply restores it.
    void setReply(Route route, Reply reply);
    void clearReply(Route route);
    // A pause before the route answers.
    void setDelay(Route route, std::chrono::milliseconds delay);

    std::vector<Recorded> requests(Route route) const;
    std::size_t count(Route route) const { return requests(route).size(); }

private:
    struct Answer {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::string location;
    };
    Answer authorise(const Recorded& rec) const;
    Answer token(const Recorded& rec) const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

} // namespace fakes
