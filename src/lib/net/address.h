// Host and port texts: joining and splitting "host:port" (an IPv6 host in square brackets), and
// comparing two host texts as addresses.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::net {

// "host:port", with an IPv6 address in brackets.
std::string joinHostPort(std::string_view host, int port);

struct HostPort {
    std::string host;
    std::string port;
};

// Splits at the last colon and drops the brackets around the host. The port is kept as text, so a
// service name is looked up by the resolver. Errors read "address ADDRESS: missing port in address".
errors::Result<HostPort> splitHostPort(std::string_view address);

// Whether two host texts name the same address (IPv4 and IPv4-mapped IPv6 alike). False when either is
// not an address.
bool sameHost(std::string_view a, std::string_view b);
// Whether TEXT is an IPv4 or IPv6 address (not a host name).
bool isIPAddress(std::string_view text);

} // namespace lib::net
