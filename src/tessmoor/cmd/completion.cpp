/*
 * Writes a bash completion script to standard output for the command tree that the completion
 * command hangs in. run checks the operand, picks the command to describe and hands it to
 * GenerateBashCompletion, which puts the licence notice ahead of the generated script. A wrong
 * operand ends with status 1 directly, while a failed generation goes through reportAndExit.
 */
#include "tessmoor/cmd/completion.h"

#include <iostream>

#include "lib/cli/completion.h"
#include "tessmoor/cmd/common.h"

namespace tessmoor::cmd {

namespace {

using lib::cli::Command;
using lib::cli::Exit;

// 588 bytes: a line break and thirteen comment lines.
constexpr std::string_view licenceHeader =
    "\n"
    "# Bash completion for tessmoor, as the command itself writes it out.\n"
    "#\n"
    "# Copyright the tessmoor authors. Rights not granted here are kept.\n"
    "#\n"
    "# This script is offered under the terms of the Apache License, Version 2.0\n"
    "# (the licence). You may use, copy, change and pass it on only in keeping\n"
    "# with the licence. A copy of the licence can be obtained at\n"
    "#\n"
    "#     https://www.apache.org/licenses/LICENSE-2.0\n"
    "#\n"
    "# The script comes as it is, without warranties or conditions of any kind,\n"
    "# stated or implied. The licence sets out the rights and the limits that\n"
    "# apply to it, in its own words.\n";
// An edit that changes the notice's length stops the build until this number is changed too.
static_assert(licenceHeader.size() == 588);

constexpr std::string_view longHelp =
    "\n\tOutputs tessmoor shell completion for the given shell (bash)\n\n\tThis depends on the "
    "bash-completion binary.  Example installation instructions:\n\tOS X:\n\t\t$ brew install "
    "bash-completion\n\t\t$ source $(brew --prefix)/etc/bash_completion\n\t\t$ tessmoor completion bash > "
    "~/.tessmoor-completion\n\t\t$ source ~/.tessmoor-completion\n\tUbuntu:\n\t\t$ apt-get install "
    "bash-completion\n\t\t$ source /etc/bash-completion\n\t\t$ source <(tessmoor completion bash)\n\n\t"
    "Additionally, you may want to output the completion to a file and source in your .bashrc\n";

Exit run(Command& command, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cout << "Usage: tessmoor completion SHELL\n";
        return lib::cli::exitWith(1);
    }
    // The match is exact and case-sensitive, so "Bash" is turned down just like "zsh".
    if (args[0] != "bash") {
        std::cout << "Only bash is supported for tessmoor completion\n";
        return lib::cli::exitWith(1);
    }
    // The script has to cover the commands beside completion, so it starts from the parent; a
    // command without a parent describes itself.
    Command& parent = command.parent() != nullptr ? *command.parent() : command;
    if (auto st = GenerateBashCompletion(std::cout, parent); !st) {
        return reportAndExit(st.error());
    }
    return {};
}

} // namespace

lib::errors::Status GenerateBashCompletion(std::ostream& out, Command& cmd) {
    out << licenceHeader;
    // The stream keeps its failed state, so one test after the insertion is enough, and the
    // generator is not started on a stream that already failed.
    if (!out) {
        return lib::errors::fail("write error: the completion's header could not be written");
    }
    if (auto st = lib::cli::writeBashCompletion(out, cmd); !st) {
        return lib::errors::wrapped("Error generating bash completion", st.error());
    }
    return {};
}

std::unique_ptr<Command> makeCompletionCommand() {
    return std::make_unique<Command>(lib::cli::CommandInfo{
        .use = "completion SHELL",
        .shortHelp = "Outputs tessmoor shell completion for the given shell (bash)",
        .longHelp = std::string(longHelp),
        .run = run,
    });
}

} // namespace tessmoor::cmd
