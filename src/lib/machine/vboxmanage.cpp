/*
 * Finds the VBoxManage executable, runs it and picks single values out of its key=value listings.
 * Each vbm call searches for the tool afresh, so a changed environment takes effect on the next
 * call. A run that cannot be made and a run that ends without success both come back as errors
 * naming the subcommand.
 */
#include "lib/machine/vboxmanage.h"

#include <cstdlib>
#include <filesystem>

#include "lib/process/run.h"

namespace lib::machine {
namespace {

std::optional<std::string> executableIn(const std::string& dir) {
    // Joined to an empty folder the name would stay bare, and lookPath would search PATH ahead of
    // the later folders.
    if (dir.empty()) {
        return std::nullopt;
    }
    auto found = process::lookPath((std::filesystem::path(dir) / "VBoxManage").string());
    if (!found) {
        return std::nullopt;
    }
    return found->string();
}

// An unset variable and one set to nothing both come back empty, so executableIn skips either.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

} // namespace

std::string findVBoxManage(const std::function<std::optional<std::string>()>& installDir) {
    std::vector<std::string> dirs{env("VBOX_INSTALL_PATH"), env("VBOX_MSI_INSTALL_PATH")};
#ifdef _WIN32
    dirs.emplace_back("C:\\Program Files\\Oracle\\VirtualBox");
#endif
    for (const auto& dir : dirs) {
        if (auto found = executableIn(dir)) {
            return *found;
        }
    }
#ifdef _WIN32
    if (installDir) {
        if (auto dir = installDir(); dir) {
            if (auto found = executableIn(*dir)) {
                return *found;
            }
        }
    }
#else
    (void)installDir;
#endif
    if (auto onPath = process::lookPath("VBoxManage")) {
        return onPath->string();
    }
    return "VBoxManage";
}

errors::Result<std::string> vbm(const std::vector<std::string>& args) {
    process::Command c;
    c.program = findVBoxManage();
    c.args = args;
    c.stdoutMode = process::Output::Capture;
    c.stderrMode = process::Output::Capture;
    auto outcome = process::run(c);
    std::string sub = args.empty() ? std::string() : args.front();
    if (!outcome) {
        return errors::wrapped("VBoxManage " + sub + " failed", outcome.error());
    }
    if (!outcome->success()) {
        std::string why = trimmed(outcome->err);
        // With nothing on standard error, a readable status gives "no output" and an unreadable
        // one gives its own message.
        if (why.empty()) {
            auto status = outcome->status();
            why = status ? std::string("no output") : status.error().message();
        }
        return errors::fail("VBoxManage {} failed: {}", sub, why);
    }
    return std::move(outcome->out);
}

std::optional<std::string> machineReadable(std::string_view output, std::string_view key) {
    // The "=" belongs to the prefix so that the key VMState does not match a line
    // VMStateChangeTime="x".
    std::string prefix = std::string(key) + "=";
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // A last line without a newline empties the view, which ends the loop.
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.starts_with(prefix)) {
            continue;
        }
        std::string_view v = line.substr(prefix.size());
        // Quotes are removed only as a pair; the size check keeps a lone quote from counting as
        // both ends.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            v = v.substr(1, v.size() - 2);
        }
        return std::string(v);
    }
    return std::nullopt;
}

} // namespace lib::machine
