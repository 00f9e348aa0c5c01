/*
 * Reads one string value under HKEY_LOCAL_MACHINE. Names are widened for the registry calls and
 * the result is narrowed again. The value is fetched in two calls, for its size and then its data,
 * and the error's kind tells a key that did not open from a value that could not be read.
 */
#include "lib/machine/winreg.h"

#include <windows.h>

#include "lib/text/wide.h"

namespace lib::machine {
namespace {

std::string systemMessage(LSTATUS code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // A code without a system text becomes "error N".
    std::string out = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes Windows allocate the text, so it is freed here once
    // copied.
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
        out.pop_back();
    }
    return out;
}

// Closes the key on every way out.
struct OpenKey {
    HKEY key = nullptr;
    ~OpenKey() {
        if (key != nullptr) {
            RegCloseKey(key);
        }
    }
};

} // namespace

errors::Result<std::string> localMachineString(std::string_view key, std::string_view value) {
    OpenKey open;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, text::widen(key).c_str(), 0, KEY_QUERY_VALUE, &open.key);
    if (rc != ERROR_SUCCESS) {
        return std::unexpected(errors::Error(systemMessage(rc)).withKind(RegistryKeyMissing));
    }
    const std::wstring name = text::widen(value);
    DWORD bytes = 0;
    // With no buffer this reports only the size in bytes; RRF_RT_REG_SZ makes a value of another
    // type fail.
    rc = RegGetValueW(open.key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    if (rc != ERROR_SUCCESS) {
        return std::unexpected(errors::Error(systemMessage(rc)).withKind(RegistryValueMissing));
    }
    std::wstring data(bytes / sizeof(wchar_t), L'\0');
    // bytes goes in as the buffer's capacity and comes out as the size written.
    rc = RegGetValueW(open.key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, data.data(), &bytes);
    if (rc != ERROR_SUCCESS) {
        return std::unexpected(errors::Error(systemMessage(rc)).withKind(RegistryValueMissing));
    }
    // The size counts the final NUL.
    data.resize(bytes / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') {
        data.pop_back();
    }
    return text::narrow(data);
}

} // namespace lib::machine
