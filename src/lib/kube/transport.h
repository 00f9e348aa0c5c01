// What requests and watches to the API server share on top of the libcurl layer: TLS trust, client
// certificates, credentials, headers, and the texts of transport failures.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/curl.h"
#include "lib/kube/rest_config.h"

namespace lib::kube::transport {

using Easy = http::curl::Easy;
using Headers = http::curl::HeaderList;

// Sets what every transfer to the server needs. The caller adds its own headers to HEADERS before, and
// keeps HEADERS alive until the transfer ends.
void configure(Easy& easy, const RestConfig& config, Headers& headers);

// Percent-encodes S for a path segment or a query value.
std::string escape(std::string_view s);

// "GET https://host/path: <what failed>".
std::string failureText(std::string_view method, std::string_view url, const Easy& easy, CURLcode code);

} // namespace lib::kube::transport
