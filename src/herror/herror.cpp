/*
 * Builds and recognises the missing-key error; recognition compares the message alone, so the kind
 * plays no part.
 */
#include "herror/herror.h"

namespace pelornctl::herror {

lib::errors::Error KeyNotFound(std::string_view text) {
    return lib::errors::Error(std::string(text)).withKind(KeyNotFoundKind);
}

bool isKeyNotFound(const lib::errors::Error& err) {
    return err.message() == KeyNotFoundText;
}

} // namespace pelornctl::herror
