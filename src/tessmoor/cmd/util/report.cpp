/*
 * Turns the error of a failed command into a JSON report and sends it if the user has agreed,
 * earlier or just now. MaybeReportErrorAndExit decides from two registry settings, asking through
 * PromptUserForAccept when needed; ReportError then runs FormatError, MarshallError and
 * UploadError in turn and stops at the first failure. Stack addresses get their names from
 * addr2line. The endpoint carries the key in its query, so error texts that mention the endpoint
 * are cut or scrubbed first. A failed report is logged and leaves the exit status unchanged.
 */
#include "tessmoor/cmd/util/report.h"

#include <dlfcn.h>
#include <elf.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "constants/installation.h"
#include "lib/log/vlog.h"
#include "lib/process/run.h"
#include "lib/registry/registry.h"
#include "lib/text/strings.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/version/version.h"

namespace tessmoor::cmd::util {

using lib::errors::Error;
using lib::errors::fail;
using lib::errors::Result;
using lib::errors::Status;

namespace {

constexpr std::string_view rule =
    "================================================================================";

struct Location {
    std::string object;
    std::uintptr_t address = 0; // as addr2line wants it for that object
};

// Whether FILE is a position-independent object, whose addresses addr2line takes relative to its base.
bool positionIndependent(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr header{};
    in.read(reinterpret_cast<char*>(&header), sizeof header);
    // Shared libraries and position-independent programs are ET_DYN; a program linked at fixed
    // addresses is not, and its addresses are used as they are. A file that cannot be read, or is
    // shorter than the header, counts as position-independent.
    return !in || header.e_type == ET_DYN;
}

// Finds the object that holds a call and the call's address in it. Without the step back by one, a
// call that ends its function or line would be put down to whatever follows it.
Location locate(std::uintptr_t returnAddress) {
    // The call that returns there is one byte before.
    const std::uintptr_t address = returnAddress - 1;
    Dl_info info{};
    // Named by its real path: addr2line's own /proc/self is addr2line.
    std::error_code ec;
    std::string object = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // Stays 0 when dladdr knows no object for the address, which then goes to addr2line unshifted,
    // against the program itself.
    std::uintptr_t base = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): dladdr takes the code address as a pointer.
    if (::dladdr(reinterpret_cast<void*>(address), &info) != 0) {
        base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        // For the main program the name can be the one it was started with, perhaps relative, so
        // only an absolute path with ".so" in it replaces the resolved link.
        if (info.dli_fname != nullptr && info.dli_fname[0] == '/' &&
            std::string_view(info.dli_fname).find(".so") != std::string_view::npos) {
            object = info.dli_fname;
        }
    }
    // With base 0x555555554000, address 0x555555555234 becomes 0x1234; in a fixed-address program
    // 0x401234 stays 0x401234.
    return {object, positionIndependent(object) ? address - base : address};
}

// "ns::Type::method(args) const" -> "Type::method": parameters go, and so do the leading namespaces
// (lower-case words); a method keeps its type.
std::string shortName(std::string name) {
    // Removed first, because its opening parenthesis would otherwise be taken for the start of the
    // parameters and end the scan below.
    const std::string anon = "(anonymous namespace)::";
    for (auto at = name.find(anon); at != std::string::npos; at = name.find(anon)) {
        name.erase(at, anon.size());
    }
    // Counts open angle brackets, so that "::" and "(" inside template arguments split or end
    // nothing: "Map<a::B>::get(int)" gives the parts "Map<a::B>" and "get".
    int depth = 0;
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (c == '(' && depth == 0) {
            break;
        } else if (c == ':' && depth == 0 && i + 1 < name.size() && name[i + 1] == ':') {
            parts.emplace_back();
            ++i;
            continue;
        }
        parts.back() += c;
    }
    std::size_t first = 0;
    // The last part is never dropped, so a free function keeps its lower-case name: "a::b::run"
    // becomes "run", while "a::Type::run" becomes "Type::run". The cast is needed because islower
    // is undefined for negative char values.
    while (first + 1 < parts.size() && !parts[first].empty() &&
           std::islower(static_cast<unsigned char>(parts[first][0]))) {
        ++first;
    }
    std::string out;
    for (std::size_t i = first; i < parts.size(); ++i) {
        out += (i > first ? "::" : "") + parts[i];
    }
    return out;
}

// "/src/a/b.cpp:42 (discriminator 3)" -> "b.cpp:42".
std::string shortPlace(std::string_view place) {
    place = place.substr(0, place.find(' '));
    const auto slash = place.rfind('/');
    return std::string(slash == std::string_view::npos ? place : place.substr(slash + 1));
}

// One "\tat NAME(FILE:LINE)" line per address, named by addr2line, one run per object.
Result<std::vector<std::string>> frameLines(const std::vector<std::uintptr_t>& frames) {
    std::vector<Location> where;
    std::map<std::string, std::vector<std::size_t>> byObject;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        where.push_back(locate(frames[i]));
        byObject[where.back().object].push_back(i);
    }
    std::vector<std::string> lines(frames.size());
    for (const auto& [object, indexes] : byObject) {
        lib::process::Command cmd;
        cmd.program = "addr2line";
        cmd.args = {"-f", "-C", "-e", object};
        for (std::size_t i : indexes) {
            cmd.args.push_back(fmt::format("{:#x}", where[i].address));
        }
        cmd.stdoutMode = lib::process::Output::Capture;
        cmd.stderrMode = lib::process::Output::Capture;
        cmd.timeout = std::chrono::seconds(20);
        auto outcome = lib::process::run(cmd);
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
        const auto out = lib::text::split(outcome->out, '\n');
        for (std::size_t k = 0; k < indexes.size(); ++k) {
            const std::string fn = 2 * k < out.size() ? out[2 * k] : "??";
            const std::string place = 2 * k + 1 < out.size() ? out[2 * k + 1] : "??:0";
            lines[indexes[k]] = "\tat " + shortName(fn) + "(" + shortPlace(place) + ")";
        }
    }
    return lines;
}

// The endpoint without its query, where the key travels.
std::string withoutQuery(const std::string& endpoint) {
    return endpoint.substr(0, endpoint.find('?'));
}

std::string scrub(std::string text, const std::string& endpoint) {
    const std::string bare = withoutQuery(endpoint);
    // The search goes on behind the replacement. An endpoint without a query is replaced by
    // itself, and searching from the same spot would find it forever.
    for (auto at = text.find(endpoint); !endpoint.empty() && at != std::string::npos;
         at = text.find(endpoint, at)) {
        text.replace(at, endpoint.size(), bare);
        at += bare.size();
    }
    const auto q = endpoint.find('?');
    const std::string query = q == std::string::npos ? "" : endpoint.substr(q);
    // An empty query would match at every turn without end, and a lone "?" would strip ordinary
    // question marks, so both are left out.
    for (auto at = text.find(query); query.size() > 1 && at != std::string::npos; at = text.find(query)) {
        text.erase(at, query.size());
    }
    return text;
}

// The line typed, read without blocking past the limit. Nullopt when time ran out or input ended.
std::optional<std::string> getInput(const PromptOptions& o) {
    *o.out << "Please enter your response [Y/n]: \n" << std::flush;
    // Fixed once for the whole line, so typing slowly does not extend it. The short poll below
    // brings the loop back to check the clock about every 20 ms.
    const auto deadline = o.clock->now() + o.limit;
    std::string line;
    while (line.size() < 4096) {
        if (o.clock->now() >= deadline) {
            return std::nullopt;
        }
        pollfd p{o.inputFd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        char c = 0;
        // One byte at a time, so that nothing behind the newline is taken from the descriptor.
        const auto n = ::read(o.inputFd, &c, 1);
        // Input that ends before a newline is no answer, even if "y" was already read.
        if (n <= 0) {
            lib::vlog::error(n == 0 ? "EOF" : lib::errors::systemMessage(errno));
            return std::nullopt;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    return line;
}

} // namespace

// Uses the frames of ERR itself, not those of its causes. If addr2line cannot be run there is no
// text at all, rather than a message without its stack.
Result<std::string> FormatError(const Error* err) {
    if (err == nullptr) {
        return fail("Error: ReportError was called with nil error value");
    }
    if (!err->frames()) {
        return fail("Error msg with no stack trace cannot be reported");
    }
    auto lines = frameLines(*err->frames());
    if (!lines) {
        return std::unexpected(lines.error());
    }
    std::string text = err->message();
    for (const auto& line : *lines) {
        text += "\n" + line;
    }
    return text;
}

Result<std::string> MarshallError(std::string_view message, std::string_view service,
                                  std::string_view version) {
    nlohmann::ordered_json body;
    body["message"] = message;
    body["serviceContext"]["service"] = service;
    body["serviceContext"]["version"] = version;
    try {
        // dump() throws on text that is not valid UTF-8, which a message built from program output
        // or file names may contain.
        return body.dump();
    } catch (const nlohmann::json::exception& e) {
        return lib::errors::wrapped("", Error(e.what()));
    }
}

Status UploadError(const std::string& body, const std::string& endpoint, const lib::http::Client& client) {
    // Parsed without exceptions; the ordered type keeps the keys in the order MarshallError wrote
    // them.
    auto json = nlohmann::ordered_json::parse(body, nullptr, false);
    auto reply = client.send(lib::http::Request::post(endpoint).json(json));
    if (!reply) {
        // The client's own message may quote the address it was given, hence the scrubbing.
        return lib::errors::wrapped("", Error(scrub(reply.error().message(), endpoint)));
    }
    if (reply->status != 200) {
        return fail("Error sending error report to {}, got response code {}", withoutQuery(endpoint),
                    reply->status);
    }
    return {};
}

// Each stage puts its own words before the failure it passes on, so the logged line tells which
// stage broke.
Status ReportError(const Error* err, const std::string& endpoint, const lib::http::Client& client) {
    auto text = FormatError(err);
    if (!text) {
        return lib::errors::wrapped("Error formatting error message", text.error());
    }
    auto body = MarshallError(*text, "default", tessmoor::version::version);
    if (!body) {
        return lib::errors::wrapped("Error marshalling error message to JSON", body.error());
    }
    if (auto st = UploadError(*body, endpoint, client); !st) {
        return lib::errors::wrapped("Error uploading error message", st.error());
    }
    return {};
}

std::string errorReportEndpoint() {
    using pelornctl::constants::installationSetting;
    // The key is added after the join, so it stays out of the path handling, and withoutQuery can
    // cut it off at the "?".
    return lib::http::joinURL(installationSetting("PELORNCTL_ERROR_REPORT_URL"),
                              "/v1beta1/projects/" + installationSetting("PELORNCTL_ERROR_REPORT_PROJECT") +
                                  "/events:report") +
           "?key=" + installationSetting("PELORNCTL_ERROR_REPORT_KEY");
}

bool PromptUserForAccept(const PromptOptions& options) {
    // Returns before the stream, the clock or the descriptor is touched.
    if (!options.console) {
        return false;
    }
    auto line = getInput(options);
    if (!line) {
        return false;
    }
    const std::string answer = lib::text::lower(lib::text::trim(*line));
    // An empty line counts as yes, matching the capital Y in the prompt; a line of blanks is
    // trimmed to the same.
    if (answer == "y" || answer == "yes" || answer.empty()) {
        return true;
    }
    if (answer == "n" || answer == "no") {
        return false;
    }
    *options.out << "Invalid response, error reporting remains disabled. Must be in form [Y/n]\n";
    return false;
}

int MaybeReportErrorAndExit(const Error& err, const ReportContext& context) {
    auto& registry = lib::registry::global();
    // Starts as success, so when both settings are off, or the user declines, nothing is logged.
    Status result;
    // A standing opt-in wins over the prompt setting: the report goes out with no banner and no
    // question.
    if (registry.getBool("WantReportError")) {
        result = ReportError(&err, context.endpoint, *context.client);
    } else if (registry.getBool("WantReportErrorPrompt")) {
        const std::string optOut = context.layerRoot
                                       ? "\ttessmoor config set WantReportErrorPrompt false"
                                       : "\tset TESSMOOR_WANTREPORTERRORPROMPT=false in the environment, or "
                                         "\"WantReportErrorPrompt\": false in " +
                                             constants::ConfigFile();
        *context.prompt.out
            << rule
            << "\nAn error has occurred. Would you like to opt in to sending anonymized crash\n"
               "information to tessmoor to help prevent future errors?\nTo opt out of these "
               "messages, run the command:\n"
            << optOut << "\n"
            << rule << "\n"
            << std::flush;
        if (PromptUserForAccept(context.prompt)) {
            // Stored before sending, so the choice is kept even if the upload fails. The callback
            // may be left empty.
            if (context.storeOptIn) {
                context.storeOptIn();
            }
            result = ReportError(&err, context.endpoint, *context.client);
        }
    }
    if (!result) {
        lib::vlog::error(result.error().message());
    }
    return 1;
}

} // namespace tessmoor::cmd::util
