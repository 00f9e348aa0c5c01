// Whole-stream helpers for tests that drive one end of a TCP connection.
#pragma once

#include <string>
#include <string_view>

#include "lib/net/socket.h"

namespace fakes {

// Reads until the peer ends its sending direction (or the connection fails).
std::string readAll(lib::net::Socket& s);
// Writes all of DATA; false when the connection fails first.
bool writeAll(lib::net::Socket& s, std::string_view data);

} // namespace fakes
