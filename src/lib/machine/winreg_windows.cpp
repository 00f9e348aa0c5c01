#include "lib/machine/winreg.h"

#include <windows.h>

namespace lib::machine {
namespace {

std::wstring wide(std::string_view s) {
    if (s.empty()) {
        return {};
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& s) {
    if (s.empty()) {
        return {};
    }
    int n =
        WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string systemMessage(LSTATUS code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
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
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key).c_str(), 0, KEY_QUERY_VALUE, &open.key);
    if (rc != ERROR_SUCCESS) {
        return std::unexpected(errors::Error(systemMessage(rc)).withKind(RegistryKeyMissing));
    }
    const std::wstring name = wide(value);
    DWORD bytes = 0;
    rc = RegGetValueW(open.key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    if (rc != ERROR_SUCCESS) {
        return std::unexpected(errors::Error(systemMessage(rc)).withKind(RegistryValueMissing));
    }
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    rc = RegGetValueW(open.key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
    if (rc != ERROR_SUCCESS) {
        return std::unexpected(errors::Error(systemMessage(rc)).withKind(RegistryValueMissing));
    }
    // The size counts the final NUL.
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    return narrow(text);
}

} // namespace lib::machine
