/*
 * Translates a test's request into a captured child process run and folds each way it can end,
 * including a failure to start, into one plain result.
 */
#include "fakes/run.h"

#include "lib/process/run.h"

namespace fakes {

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    lib::process::Command command;
    // An empty argv throws std::out_of_range here, before begin() + 1 is formed.
    command.program = argv.at(0);
    command.args.assign(argv.begin() + 1, argv.end());
    for (const auto& [name, value] : options.env) {
        if (value) {
            command.env.emplace_back(name, *value);
        } else {
            command.unsetEnv.push_back(name);
        }
    }
    // With no input text the program gets the null input mode, not an empty text.
    command.stdinMode = options.input.empty() ? lib::process::Input::Null : lib::process::Input::Text;
    command.input = options.input;
    command.stdoutMode = lib::process::Output::Capture;
    command.stderrMode = lib::process::Output::Capture;
    command.dir = options.workdir;
    // What the program starts goes with it at the time-out.
    command.newGroup = true;
    command.timeout = options.timeout;

    RunResult r;
    auto outcome = lib::process::run(command);
    if (!outcome) {
        // As a shell reports a program it cannot start.
        r.status = 127;
        r.err = outcome.error().message();
        return r;
    }
    r.timedOut = outcome->timedOut;
    // An exit code counts only after a normal end: exit 3 gives 3, but a signal or time-out gives
    // -1.
    r.status = outcome->signal == 0 && !outcome->timedOut ? outcome->exitCode : -1;
    r.out = std::move(outcome->out);
    r.err = std::move(outcome->err);
    return r;
}

std::string pelornctlPath() {
    return std::string(PELORN_BINARY_DIR) + "/pelornctl";
}

} // namespace fakes
