// Decoding JSON text from outside (files, replies), with the bounds every document the tool reads is held
// to, YAML ones included: a document deeper or larger than these is refused, never half-read, so nothing
// built from it can exhaust the stack or the disk on the next write. Errors keep the decoder's position and
// never quote the text itself, which may hold a secret.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"

namespace lib::json {

// Nesting levels of objects and lists; kubeconfigs and settings need a handful.
inline constexpr int maxDepth = 256;
// Bytes of a document's text, and of the values decoded from it.
inline constexpr std::size_t maxDocumentBytes = 16 * 1024 * 1024;

// What decoded values cost against maxDocumentBytes: the bytes of their texts and keys plus a fixed cost
// for each value, about what it takes in memory. It bounds what a YAML document's aliases expand to, and a
// JSON text of a million tiny values alike.
class Budget {
public:
    static constexpr std::size_t valueCost = 16;
    // False once the values spent so far exceed the bound.
    [[nodiscard]] bool spend(std::size_t textBytes) {
        std::size_t cost = valueCost + textBytes;
        if (cost > left_) {
            return false;
        }
        left_ -= cost;
        return true;
    }

private:
    std::size_t left_ = maxDocumentBytes;
};

// Error kinds of a refused document.
inline constexpr lib::errors::Kind TooDeepError{"TooDeep"};
inline constexpr lib::errors::Kind TooLargeError{"TooLarge"};
inline constexpr lib::errors::Kind SyntaxError{"Syntax"};

// "the document is nested deeper than 256 levels" and "the document is larger than N bytes".
errors::Error tooDeep();
errors::Error tooLarge();

// What follows the first value: an error, or ignored (read as a stream of values would be).
enum class Rest { Refused, Ignored };

errors::Result<nlohmann::json> decode(std::string_view text, Rest rest = Rest::Refused);
errors::Result<nlohmann::ordered_json> decodeOrdered(std::string_view text, Rest rest = Rest::Refused);

} // namespace lib::json
