/*
 * Splits component.key=value texts into options, keeps them in the order given and joins them back
 * into the same form.
 */
#include "tessmoor/util/extra_options.h"

#include <fmt/format.h>

namespace tessmoor::util {

std::string ExtraOption::String() const {
    return fmt::format("{}.{}={}", Component, Key, Value);
}

lib::errors::Status ExtraOptionSlice::set(std::string_view value) {
    auto dot = value.find('.');
    if (dot == std::string_view::npos) {
        return lib::errors::fail(
            "Invalid value for ExtraOption flag. Value must contain at least one period: {}", value);
    }
    // The equals sign is searched for only after the period, so "a=b.c" is refused, while
    // "a.b=c=d" gives the value "c=d".
    std::string_view rest = value.substr(dot + 1);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) {
        return lib::errors::fail("Invalid value for ExtraOption flag. Value must contain one equal sign: {}",
                                 value);
    }
    options_.push_back({std::string(value.substr(0, dot)), std::string(rest.substr(0, eq)),
                        std::string(rest.substr(eq + 1))});
    return {};
}

std::string ExtraOptionSlice::str() const {
    std::string out;
    for (const auto& o : options_) {
        // Empty only before the first option, since each text form holds at least "." and "=".
        if (!out.empty()) {
            out += ' ';
        }
        out += o.String();
    }
    return out;
}

} // namespace tessmoor::util
