/*
 * Applies a RestConfig to a libcurl handle: timeouts, TLS trust, client certificate, credentials
 * and common headers. Settings left empty are skipped, so libcurl's defaults stand for them.
 */
#include "lib/kube/transport.h"

#include <fmt/format.h>

#include "lib/text/escape.h"

namespace lib::kube::transport {

void configure(Easy& h, const RestConfig& c, Headers& headers) {
    h.set(CURLOPT_TCP_KEEPALIVE, 1L);
    h.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connectTimeout.count()));
    h.set(CURLOPT_PROTOCOLS_STR, "http,https");
    if (!c.caPem.empty()) {
        // The cluster's CA alone is trusted, as kubectl does.
        http::curl::trustOnly(h, c.caPem);
    }
    if (c.insecureSkipTLSVerify) {
        h.set(CURLOPT_SSL_VERIFYPEER, 0L);
        h.set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!c.clientCertPem.empty()) {
        http::curl::clientCertificate(h, c.clientCertPem, c.clientKeyPem);
    }
    // A bearer token takes precedence over a user name and password. A client certificate is set
    // independently and may accompany either.
    if (!c.bearerToken.empty()) {
        headers.add("Authorization: Bearer " + c.bearerToken);
    } else if (!c.username.empty()) {
        h.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        h.set(CURLOPT_USERNAME, c.username);
        h.set(CURLOPT_PASSWORD, c.password);
    }
    if (!c.userAgent.empty()) {
        h.set(CURLOPT_USERAGENT, c.userAgent);
    }
    headers.add("Accept: application/json");
    // Must follow the last add: libcurl does not copy the list, and a first header added later
    // could leave it with an outdated list head.
    h.set(CURLOPT_HTTPHEADER, headers);
}

std::string escape(std::string_view s) {
    return text::percentEscape(s);
}

std::string failureText(std::string_view method, std::string_view url, const Easy& easy, CURLcode code) {
    return fmt::format("{} {}: {}", method, url, easy.failure(code));
}

} // namespace lib::kube::transport
