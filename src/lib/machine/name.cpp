/*
 * Checks that a machine name can serve as a single folder name, returning at the first rule it
 * breaks with an InvalidNameError that quotes the name.
 */
#include "lib/machine/name.h"

#include "lib/text/quote.h"

namespace lib::machine {
namespace {

errors::Status refuse(std::string_view name, std::string_view why) {
    return std::unexpected(errors::Error(fmt::format("Invalid machine name {}: {}", text::quote(name), why))
                               .withKind(InvalidNameError));
}

} // namespace

errors::Status checkMachineName(std::string_view name) {
    if (name.empty()) {
        return refuse(name, "it is empty");
    }
    if (name == "." || name == "..") {
        return refuse(name, "it names a folder itself");
    }
    for (char c : name) {
        // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative
        // and refused as a control character.
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') {
            return refuse(name, "it holds a path separator");
        }
        if (u < 0x20 || u == 0x7f) {
            return refuse(name, "it holds a control character");
        }
    }
    return {};
}

} // namespace lib::machine
