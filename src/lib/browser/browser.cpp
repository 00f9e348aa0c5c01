#include "lib/browser/browser.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>

#include "lib/text/wide.h"
#else
#include "lib/process/run.h"
#endif

namespace lib::browser {

#ifdef _WIN32

errors::Status open(std::string_view url, const std::string&) {
    std::wstring text = text::widen(url);
    auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", text.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) {
        return errors::fail("cannot open the browser (code {})", static_cast<long long>(rc));
    }
    return {};
}

#else

errors::Status open(std::string_view url, const std::string& opener) {
    // The opener may stay as long as the browser it started, after this program has ended.
    process::Command command;
    command.program = opener;
    command.args = {std::string(url)};
    command.stdinMode = process::Input::Null;
    return process::startDetached(command);
}

#endif

} // namespace lib::browser
