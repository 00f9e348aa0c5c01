/*
 * Turns one kubeconfig context into connection settings. The context is looked up first, then the
 * cluster and user it names; Builder then checks each of the two and copies its values into a
 * shared RestConfig. PEM data and tokens are loaded here, so file errors surface now and not at
 * the first request. The first problem ends the work, and its text starts with the source path.
 */
#include "lib/kube/rest_config.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "lib/kube/base64.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace lib::kube {

using nlohmann::ordered_json;

namespace {

using lib::text::quote;

// A value that is absent, null or not a string reads as empty, so callers need only one test for
// "not set".
std::string text(const ordered_json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

errors::Result<std::string> readFile(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::path path = name;
    if (path.is_relative()) {
        path = folder / path;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(errors::fromErrno("open " + path.string(), errno));
    }
    std::ostringstream out;
    // An empty file sets the fail bit on the output stream, but str() still returns an empty
    // string, so it is not an error here.
    out << in.rdbuf();
    return out.str();
}

// Inline data wins over a file, as in kubectl. Decoding was checked when the file was read.
errors::Result<std::string> dataOrFile(const ordered_json& o, const char* dataKey, const char* fileKey,
                                       const std::filesystem::path& folder) {
    if (auto data = text(o, dataKey); !data.empty()) {
        return base64Decode(data);
    }
    if (auto file = text(o, fileKey); !file.empty()) {
        return readFile(folder, file);
    }
    // Neither key is set. That is a success with empty text; whether the value was required is for
    // the caller to decide.
    return std::string();
}

// Holds SOURCE by reference, so a Builder must not outlive the path it was made with.
struct Builder {
    const std::filesystem::path& source;
    std::filesystem::path folder;

    std::unexpected<errors::Error> problem(std::string what) const {
        return std::unexpected(errors::Error(fmt::format("{}: {}", source.string(), what)));
    }

    errors::Status cluster(const ordered_json& c, const std::string& name, RestConfig& out) const {
        out.server = text(c, "server");
        while (!out.server.empty() && out.server.back() == '/') {
            out.server.pop_back();
        }
        if (out.server.empty()) {
            return problem(fmt::format("cluster {} has no server", quote(name)));
        }
        if (!out.server.starts_with("https://") && !out.server.starts_with("http://")) {
            return problem(fmt::format("cluster {} has a server that is not an http or https URL: {}",
                                       quote(name), quote(out.server)));
        }
        auto insecure = c.find("insecure-skip-tls-verify");
        // Only a JSON true turns verification off; the string "true" leaves it on.
        out.insecureSkipTLSVerify = insecure != c.end() && insecure->is_boolean() && insecure->get<bool>();
        auto ca = dataOrFile(c, "certificate-authority-data", "certificate-authority", folder);
        if (!ca) {
            return problem(fmt::format("cluster {}: {}", quote(name), ca.error().message()));
        }
        out.caPem = std::move(*ca);
        // The two settings contradict each other: the transport would install the CA and then
        // switch off the check that uses it.
        if (out.insecureSkipTLSVerify && !out.caPem.empty()) {
            return problem(
                fmt::format("cluster {} names a certificate authority and also asks to skip TLS verification",
                            quote(name)));
        }
        return {};
    }

    errors::Status user(const ordered_json& u, const std::string& name, RestConfig& out) const {
        // An explicit null counts as not set. The contains test must come first, because indexing
        // a const object with an absent key is undefined.
        if (u.contains("exec") && !u["exec"].is_null()) {
            return problem(fmt::format(
                "user {} logs in through an exec credential plugin, which is not supported", quote(name)));
        }
        if (u.contains("auth-provider") && !u["auth-provider"].is_null()) {
            return problem(
                fmt::format("user {} logs in through an auth provider, which is not supported", quote(name)));
        }
        out.bearerToken = text(u, "token");
        // The token file is read only when no inline token is set, and only once: its text is
        // copied into the settings, so a later change to the file is not seen through them.
        if (out.bearerToken.empty()) {
            if (auto file = text(u, "tokenFile"); !file.empty()) {
                auto token = readFile(folder, file);
                if (!token) {
                    return problem(fmt::format("user {}: {}", quote(name), token.error().message()));
                }
                // Token files often end in a line break, which must not get into the Authorization
                // header.
                out.bearerToken = std::string(text::trim(*token));
            }
        }
        auto cert = dataOrFile(u, "client-certificate-data", "client-certificate", folder);
        // When the certificate failed, its error is carried over into key, so the single check
        // below covers both and *cert can be read after it.
        auto key = cert ? dataOrFile(u, "client-key-data", "client-key", folder) : cert;
        if (!key) {
            return problem(fmt::format("user {}: {}", quote(name), key.error().message()));
        }
        out.clientCertPem = std::move(*cert);
        out.clientKeyPem = std::move(*key);
        // True when exactly one of the pair is set. With a certificate alone the text reads "has a
        // client certificate but no client key".
        if (out.clientCertPem.empty() != out.clientKeyPem.empty()) {
            return problem(fmt::format("user {} has a client {} but no client {}", quote(name),
                                       out.clientKeyPem.empty() ? "certificate" : "key",
                                       out.clientKeyPem.empty() ? "key" : "certificate"));
        }
        out.username = text(u, "username");
        out.password = text(u, "password");
        // A user name without a password passes. A token file that is blank ends up here, unless
        // another credential is set.
        if (out.bearerToken.empty() && out.clientCertPem.empty() && out.username.empty()) {
            return problem(fmt::format("user {} has no credentials (a token, a client certificate and key, "
                                       "or a user name and password)",
                                       quote(name)));
        }
        return {};
    }
};

} // namespace

errors::Result<RestConfig> restConfigFor(const Kubeconfig& config, std::string_view context,
                                         const std::filesystem::path& source) {
    Builder b{source, source.parent_path()};
    if (context.empty()) {
        return b.problem("no context is selected (current-context is empty)");
    }
    const auto* ctx = config.find(Section::Contexts, context);
    if (ctx == nullptr) {
        return b.problem(fmt::format("context {} not found", quote(context)));
    }
    std::string clusterName = text(*ctx, "cluster");
    std::string userName = text(*ctx, "user");
    const auto* cluster = config.find(Section::Clusters, clusterName);
    if (cluster == nullptr) {
        return b.problem(fmt::format("context {} names cluster {}, which is not in the file", quote(context),
                                     quote(clusterName)));
    }
    // Tested before the lookup, so that a context without a user gets its own message and not one
    // about a user with an empty name.
    if (userName.empty()) {
        return b.problem(fmt::format("context {} names no user", quote(context)));
    }
    const auto* user = config.find(Section::Users, userName);
    if (user == nullptr) {
        return b.problem(fmt::format("context {} names user {}, which is not in the file", quote(context),
                                     quote(userName)));
    }
    RestConfig out;
    // These errors already carry the source path, so they are passed on unchanged; the half-filled
    // settings are dropped.
    if (auto ok = b.cluster(*cluster, clusterName, out); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = b.user(*user, userName, out); !ok) {
        return std::unexpected(ok.error());
    }
    return out;
}

} // namespace lib::kube
