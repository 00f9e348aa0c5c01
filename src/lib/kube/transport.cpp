#include "lib/kube/transport.h"

#include <mutex>

#include <fmt/format.h>

#include "lib/text/escape.h"

namespace lib::kube::transport {

namespace {

void setBlob(CURL* h, CURLoption option, const std::string& data) {
    curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, option, &blob);
}

} // namespace

CURL* newHandle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_easy_init();
}

void configure(CURL* h, const RestConfig& c, Headers& headers, char* errors) {
    errors[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!c.caPem.empty()) {
        // The cluster's CA alone is trusted, as kubectl does.
        setBlob(h, CURLOPT_CAINFO_BLOB, c.caPem);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (c.insecureSkipTLSVerify) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!c.clientCertPem.empty()) {
        setBlob(h, CURLOPT_SSLCERT_BLOB, c.clientCertPem);
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
        setBlob(h, CURLOPT_SSLKEY_BLOB, c.clientKeyPem);
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!c.bearerToken.empty()) {
        headers.add("Authorization: Bearer " + c.bearerToken);
    } else if (!c.username.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, c.username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, c.password.c_str());
    }
    if (!c.userAgent.empty()) {
        curl_easy_setopt(h, CURLOPT_USERAGENT, c.userAgent.c_str());
    }
    headers.add("Accept: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
}

std::string escape(std::string_view s) {
    return text::percentEscape(s);
}

std::string failureText(std::string_view method, std::string_view url, CURLcode code, const char* errors) {
    const char* what = errors != nullptr && errors[0] != '\0' ? errors : curl_easy_strerror(code);
    return fmt::format("{} {}: {}", method, url, what);
}

} // namespace lib::kube::transport
