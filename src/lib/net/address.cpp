/*
 * Joins, splits and compares host and port texts without any name lookup. Comparison goes through
 * one 16-byte form for both address families, so a host name never equals anything, not even
 * itself.
 */
#include "lib/net/address.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "lib/net/platform.h"

namespace lib::net {
namespace {

// An IPv4 address becomes its IPv4-mapped IPv6 form, so both families compare alike.
bool parseAddress(std::string_view text, in6_addr& out) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(text);
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(&out);
        std::memset(&out, 0, sizeof out);
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::memcpy(bytes + 12, &v4, 4);
        return true;
    }
    return inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

} // namespace

std::string joinHostPort(std::string_view host, int port) {
    // A colon in the host marks an IPv6 address, whose own colons would otherwise run into the
    // port's.
    if (host.find(':') != std::string_view::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

errors::Result<HostPort> splitHostPort(std::string_view address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return errors::fail("address {}: missing port in address", address);
    }
    std::string_view host = address.substr(0, colon);
    // The size check keeps a lone "[" from being cut as if it were a pair.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

bool sameHost(std::string_view a, std::string_view b) {
    in6_addr x{}, y{};
    return parseAddress(a, x) && parseAddress(b, y) && std::memcmp(&x, &y, sizeof x) == 0;
}

bool isIPAddress(std::string_view text) {
    in6_addr a{};
    return parseAddress(text, a);
}

} // namespace lib::net
