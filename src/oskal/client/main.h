// The tunnel client's entry: reads the command line with the client's own flags, sets up logging, reads
// the configuration, seeds the random generator and runs the controller with the console view, the
// inspector and the self-update. Returns the process's exit status.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/term/screen.h"
#include "oskal/client/config.h"
#include "oskal/client/controller.h"

namespace oskal::client {

struct MainEnv {
    ArgsEnv args;
    ConfigEnv config;
    // The console the view draws on.
    std::function<std::shared_ptr<lib::term::Screen>()> screen = [] { return lib::term::consoleScreen(); };
    // Changes the controller's wiring before it runs (tests replace the model or the update task).
    std::function<void(ControllerOptions&)> adjust;
};

// ARGS is the process's whole argument list, the program's path first.
int Main(const std::vector<std::string>& args, const MainEnv& env);

// The controller's wiring for the real client.
ControllerOptions clientOptions(const MainEnv& env);

} // namespace oskal::client
