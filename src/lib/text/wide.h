// UTF-8 to and from the UTF-16 texts of Windows' wide-character calls.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace lib::text {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

} // namespace lib::text

#endif
