// Text forms shared by every message: the double-quoted form with backslash escapes ("%q").
#pragma once

#include <string>
#include <string_view>

namespace lib::text {

// S in double quotes: \a \b \f \n \r \t \v \\ \" escaped, other control and non-printable characters as
// \xHH, \uHHHH or \UHHHHHHHH, bytes that are not UTF-8 as \xHH; printable characters as they are.
std::string quote(std::string_view s);

// Decodes one UTF-8 character at S[i]; returns its code point and sets LEN, or -1 with LEN 1 for a
// byte that does not start a valid sequence.
long decodeUtf8(std::string_view s, std::size_t i, std::size_t& len);

// Whether S is valid UTF-8 throughout.
bool validUtf8(std::string_view s);

} // namespace lib::text
