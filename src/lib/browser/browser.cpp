#include "lib/browser/browser.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
extern char** environ;
#endif

namespace lib::browser {

#ifdef _WIN32

errors::Status open(std::string_view url, const std::string&) {
    int wide = MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), text.data(), wide);
    auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", text.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) {
        return errors::fail("cannot open the browser (code {})", static_cast<long long>(rc));
    }
    return {};
}

#else

errors::Status open(std::string_view url, const std::string& opener) {
    std::string address(url);
    char* argv[] = {const_cast<char*>(opener.c_str()), address.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        return errors::fail(errors::fromErrno("exec: " + opener, rc));
    }
    // The opener may stay as long as the browser it started; reap it whenever it ends.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return {};
}

#endif

} // namespace lib::browser
