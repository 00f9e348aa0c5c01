// The libcurl plumbing that requests and watches share: TLS trust, client certificates, credentials,
// headers, and the texts of transport failures.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "lib/kube/rest_config.h"

namespace lib::kube::transport {

// Owns a header list for the life of one transfer.
class Headers {
public:
    Headers() = default;
    Headers(const Headers&) = delete;
    Headers& operator=(const Headers&) = delete;
    ~Headers() { curl_slist_free_all(list_); }
    void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// A new easy handle; libcurl is initialised on first use.
CURL* newHandle();

// Sets what every transfer to the server needs. The caller adds its own headers to HEADERS before, and
// keeps HEADERS and ERRORS (CURL_ERROR_SIZE bytes) alive until the transfer ends.
void configure(CURL* handle, const RestConfig& config, Headers& headers, char* errors);

// Percent-encodes S for a path segment or a query value.
std::string escape(std::string_view s);

// "GET https://host/path: <what failed>".
std::string failureText(std::string_view method, std::string_view url, CURLcode code, const char* errors);

} // namespace lib::kube::transport
