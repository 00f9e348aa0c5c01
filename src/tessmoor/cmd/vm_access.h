// What the layer's VM commands (stop, delete, docker-env) need around the VM: a way to open the VM API
// client, the streams they print on and the error report they end with. Tests replace each part.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <string_view>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "tessmoor/machine/machine.h"

namespace tessmoor::cmd {

using NewClient = std::function<lib::errors::Result<std::unique_ptr<machine::API>>()>;
// Offers or sends the error report for ERR from COMMAND's tree; gives the status to end with.
using ReportAndExit = std::function<int(const lib::errors::Error& err, lib::cli::Command& command)>;

struct VmAccess {
    NewClient newClient = [] { return machine::NewAPIClient(); };
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    ReportAndExit report = reportAndExit;

    // The error report on this process's console, the opt-in stored in the settings file.
    static int reportAndExit(const lib::errors::Error& err, lib::cli::Command& command);
};

// One change of the VM's state, as stop and delete make it.
struct VmStep {
    std::string_view banner;   // printed first
    std::string_view failText; // before the step's error
    std::string_view done;     // after success
    bool report = false;       // whether a failure goes to the error report
    std::function<lib::errors::Status(machine::API&)> step;
};

// Prints the banner, opens the client and runs the step; after success ends the mount child (a failure
// of that is said and is no failure of the command).
lib::cli::Exit runVmStep(const VmAccess& access, lib::cli::Command& command, const VmStep& step);

} // namespace tessmoor::cmd
