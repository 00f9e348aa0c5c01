// A Kubernetes API server double on loopback over TLS, faithful enough for real clients (kubectl reads and
// writes it): discovery documents, the core kinds, deployments of apps/v1beta1 and extensions/v1beta1 in one
// store, resource versions, Status error bodies, chunked watch streams, bearer-token and client-certificate
// logins. Tests steer it through hooks: failing chosen calls, refusing or ending watches, injecting error
// events, and reacting to writes (see controller.h for the platform controller stand-in).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/kube/store.h"
#include "fakes/tls/test_ca.h"

namespace fakes::kube {

// One request as the double saw it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query; // "a=b&c=d" as sent
    std::string user;  // who logged in; empty when no login was accepted
    std::string authorization;
    std::string body;
};

// A successful write through the API, as hooks see it. VERB is "create", "update" or "delete".
struct WriteEvent {
    std::string verb;
    std::string resource; // plural: "pods", "deployments", ...
    std::string ns;
    Json object;
};

// Which calls a fault applies to. VERB is one of "get", "list", "create", "update", "delete", "watch";
// an empty field matches anything.
struct CallMatch {
    std::string verb{};
    std::string resource{};
    std::string name{};
    std::string ns{};
};

// A server certificate of the test's own, and the CA that every client must present a certificate of.
struct GivenTLS {
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    std::filesystem::path clientCAFile;
    // Where to listen; port 0 picks a free one.
    std::string host = "127.0.0.1";
    int port = 0;
};

class KubeServer {
public:
    // Starts serving on 127.0.0.1 at a free port. The token "admin-token" logs in as "admin".
    KubeServer();
    // As above, but serving TLS's certificate and requiring a client certificate issued by its CA.
    explicit KubeServer(GivenTLS tls);
    ~KubeServer();
    KubeServer(const KubeServer&) = delete;
    KubeServer& operator=(const KubeServer&) = delete;

    std::string url() const; // "https://<host>:<port>", the host 127.0.0.1 unless given
    int port() const;
    const TestCA& ca() const;
    // A folder for the test's files, removed with the server.
    const std::filesystem::path& dir() const;

    // Logins: bearer tokens, and client certificates issued by ca() (the user is the common name).
    void addToken(const std::string& token, const std::string& user);
    KeyPair issueClientCertificate(const std::string& name, const std::string& user);

    // A kubeconfig with one cluster, user and context, all named CONTEXT, that logs in with TOKEN or,
    // when TOKEN is empty, with the client certificate CERT (inline data, or file names when FILES).
    std::string kubeconfig(const std::string& context, const std::string& token,
                           const KeyPair* cert = nullptr, bool files = false) const;

    Store& store();

    // Fails the next TIMES calls that match with CODE and a Status body (MESSAGE, or one made up); CODE 0
    // answers 200 with a cut-off body, which no client can take for an answer.
    void failCalls(CallMatch match, int code, int times = 1, std::string message = "");
    // Answers every call that matches with 403 Forbidden until cleared.
    void forbid(CallMatch match);
    void clearFaults();
    // Refuses the next TIMES watch opens of RESOURCE in NS (empty: any) with CODE.
    void refuseWatches(const std::string& resource, const std::string& ns, int code, int times = 1);
    // Ends every open watch stream (of RESOURCE only, when given).
    void endWatches(const std::string& resource = "");
    // Sends an ERROR event with a Status of CODE and MESSAGE on the open watches of RESOURCE in NS.
    void injectWatchError(const std::string& resource, const std::string& ns, int code,
                          const std::string& message);
    // Sends half an event on the open watches of RESOURCE and drops their connections.
    void breakWatches(const std::string& resource);
    // How many watches of RESOURCE in NS (empty: any) were opened, refused ones included.
    int watchOpens(const std::string& resource, const std::string& ns = "") const;
    int openWatches(const std::string& resource = "") const;

    // Called after every successful write through the API, before the answer is sent.
    void onWrite(std::function<void(const WriteEvent&)> hook);

    std::vector<RecordedRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace fakes::kube
