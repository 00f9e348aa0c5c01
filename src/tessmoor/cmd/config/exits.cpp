/*
 * Turns the outcome of a command into text on a stream and an exit status: help ends with 0 and a
 * usage line with 1, while a failure's kind decides whether it is printed and which status it
 * gives.
 */
#include "tessmoor/cmd/config/exits.h"

#include <iostream>

#include "lib/log/vlog.h"

namespace tessmoor::cmd::config {

lib::cli::Exit printHelp(lib::cli::Command& cmd, const std::vector<std::string>&) {
    std::cout << cmd.helpText();
    return {};
}

lib::cli::Exit usage(std::ostream& stream, std::string_view line) {
    stream << line << "\n";
    return lib::cli::exitWith(1);
}

lib::cli::Exit failed(const lib::errors::Error& e, std::ostream& stream) {
    if (e.is(ExitKind)) {
        return lib::cli::exitWith(e.code());
    }
    stream << e.message() << "\n";
    return lib::cli::exitWith(1);
}

std::optional<std::string> renderOrLog(std::string_view name, std::string_view format,
                                       const util::TemplateFields& fields) {
    auto out = util::renderTemplate(name, format, fields);
    if (out) {
        return *out;
    }
    // A placeholder that names a missing field fails when run, any other fault when read.
    const bool whenRun = out.error().message().find("can't evaluate field") != std::string::npos;
    // The choice of word rests on the renderer's own message text, so rewording that message would
    // log a missing field as a creating error.
    lib::vlog::errorf("Error {} {} template: {}", whenRun ? "executing" : "creating", name,
                      out.error().message());
    return std::nullopt;
}

} // namespace tessmoor::cmd::config
