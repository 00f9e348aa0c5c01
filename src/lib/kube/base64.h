// Standard Base64 (RFC 4648, with padding), as Kubernetes uses it for secret data and inline certificates.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::kube {

std::string base64Encode(std::string_view bytes);

// Decodes padded standard Base64; line breaks are skipped. Anything else that is not of the alphabet,
// or a wrong length or padding, is an error.
errors::Result<std::string> base64Decode(std::string_view text);

} // namespace lib::kube
