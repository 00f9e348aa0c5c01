// The one check for names that become part of a host name.
#pragma once

#include <string_view>

namespace lib::text {

// A DNS label as host names use it (RFC 1123): 1 to 63 ASCII letters of either case, digits and "-",
// with no "-" at either end. Host names are compared without regard to case, so capitals are allowed.
bool isDNSLabel(std::string_view name);

} // namespace lib::text
