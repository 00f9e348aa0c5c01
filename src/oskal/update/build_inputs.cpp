/*
 * Returns a signing key and an app id defined by an included fragment, which has its own
 * namespace.
 */
#include "oskal/update/update.h"

namespace oskal::update {
namespace built {
#include "oskal/update/build_inputs.inc"
}

std::string builtInSigningKey() {
    return built::signingKey;
}
std::string builtInAppId() {
    return built::appId;
}

} // namespace oskal::update
