/*
 * Finds the name of the user's shell. On Windows it looks up this process in the process table and
 * takes the name of its parent; elsewhere it reads the SHELL environment variable. Both ways pass
 * the text through shellName and give the same error when no name comes out.
 */
#include "lib/machine/shell_detect.h"

#include <cstdlib>

#include "lib/text/strings.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>
#endif

namespace lib::machine {

std::string shellName(std::string path) {
    const auto slash = path.find_last_of("/\\");
    if (slash != std::string::npos) {
        path.erase(0, slash + 1);
    }
    // The suffix is matched in any case, but the rest keeps its own: "C:\Tools\Fish.EXE" gives
    // "Fish". A file called just ".exe" is left whole, since it has only four characters.
    if (path.size() > 4 && text::lower(path.substr(path.size() - 4)) == ".exe") {
        path.resize(path.size() - 4);
    }
    return path;
}

#ifdef _WIN32

namespace {

std::string narrow(const wchar_t* wide) {
    // A length of -1 makes the count include the closing zero, so 1 means empty text and 0 a
    // failure.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return {};
    }
    // "cmd.exe" gives n = 8 and a string of 7; the closing zero falls on the string's own
    // terminator.
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// The executable name of the process PID, and its parent's id, from one snapshot of the process table.
std::string processName(DWORD pid, DWORD* parent) {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        return {};
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is filled in first.
    entry.dwSize = sizeof entry;
    std::string name;
    for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
        if (entry.th32ProcessID == pid) {
            name = narrow(entry.szExeFile);
            if (parent != nullptr) {
                *parent = entry.th32ParentProcessID;
            }
            break;
        }
    }
    ::CloseHandle(snap);
    return name;
}

} // namespace

errors::Result<std::string> detectShell() {
    DWORD parent = 0;
    // Only the parent's id is wanted here; it stays 0 when the lookup fails.
    processName(::GetCurrentProcessId(), &parent);
    std::string name = parent != 0 ? processName(parent, nullptr) : std::string();
    if (name.empty()) {
        return errors::fail("Error: Unknown shell");
    }
    return text::lower(shellName(name));
}

#else

errors::Result<std::string> detectShell() {
    const char* shell = std::getenv("SHELL");
    std::string name = shell != nullptr ? shellName(shell) : std::string();
    if (name.empty()) {
        return errors::fail("Error: Unknown shell");
    }
    return name;
}

#endif

} // namespace lib::machine
