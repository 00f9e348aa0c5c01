// Running external programs without a shell: the arguments go as a list, the environment is the parent's
// with additions and removals, standard input comes from nothing, the parent, or a given text, and each
// output is discarded, passed through or captured. A run ends with the program's exit status, or is
// ended when its time runs out. A background start leaves a program running on its own, or keeps it as a
// Child whose standard output the caller may read through a pipe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"

namespace lib::process {

enum class Input {
    Null,    // an empty input (the null device)
    Inherit, // the parent's standard input
    Text,    // Command::input, then end of input
};

enum class Output {
    Null,    // discarded
    Inherit, // the parent's stream
    Capture, // collected into Outcome::out or Outcome::err
    Read,    // standard output of a Child only: a pipe the caller reads with Child::readOutput
};

struct Command {
    // A name looked up on the program search path, or a path (one with a separator) used as it is.
    std::string program;
    std::vector<std::string> args;
    // Working folder of the program; empty: the parent's.
    std::filesystem::path dir;
    // Variables set in (or replaced in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Variables taken out of the inherited environment.
    std::vector<std::string> unsetEnv;
    Input stdinMode = Input::Null;
    std::string input;
    Output stdoutMode = Output::Inherit;
    Output stderrMode = Output::Inherit;
    // Starts the program without a controlling terminal, so that nothing it runs can open the terminal
    // to ask a question the user would never see.
    bool noTerminal = false;
    // Starts the program as the leader of a process group of its own, so that ending it at a time-out
    // also ends what it started.
    bool newGroup = false;
    // For run(): how long the program may take; it is killed when the time is up. Zero: no limit.
    std::chrono::milliseconds timeout{0};
};

struct Outcome {
    int exitCode = 0;      // the exit status, when the program exited
    int signal = 0;        // the signal that ended it, else 0
    bool timedOut = false; // killed because its time ran out
    std::string out;
    std::string err;

    bool success() const { return signal == 0 && exitCode == 0; }
    // Success, or "exit status N" / "signal: NAME".
    errors::Status status() const;
};

// Where PROGRAM would be found: a path with a separator is taken as it is when it names an executable
// file; a bare name is searched along PATH (on Windows also with the extensions of PATHEXT).
errors::Result<std::filesystem::path> lookPath(std::string_view program);

// Starts the command and waits for it, or until its time-out. Failing to start is an error; the outcome
// carries the status.
errors::Result<Outcome> run(const Command& command);

// Starts the command in the background and returns at once: nothing waits for it, it never lingers as
// a zombie, and it may outlive this process (a desktop browser the user keeps open). Standard input and
// outputs may be Null or Inherit. Failing to find or start the program is an error.
errors::Status startDetached(const Command& command);
// As startDetached, and gives the started program's process id: the program is left running, never
// waited for nor signalled by this process.
errors::Result<long> startLeftRunning(const Command& command);

// A program running in the background; waited for and reaped by wait() or on destruction (after
// terminate()). Used by tests that keep a peer running, and for long-running children. Its standard
// output may be Read; the pipe stays open until the program has been reaped, so a late write of the
// program never meets a closed pipe.
class Child {
public:
    static errors::Result<Child> start(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    long pid() const { return pid_; }
    // Asks the program to end (SIGTERM; on Windows the process is ended).
    void terminate();
    // Waits for the end; captured output is only available through run().
    errors::Result<Outcome> wait();
    // True while the program runs (it is reaped when it has ended).
    bool running();
    // What the program wrote next to its Read output, waiting up to WAIT for it: an empty text once the
    // output has ended, nullopt when nothing came in time.
    errors::Result<std::optional<std::string>> readOutput(std::chrono::milliseconds wait);

private:
    Child() = default;
    void closeOutput();

    long pid_ = -1;
    void* handle_ = nullptr; // the process handle on Windows
    // The parent's end of a Read output: a descriptor, or on Windows a pipe handle.
    int outFd_ = -1;
    void* outHandle_ = nullptr;
    std::optional<Outcome> done_;
};

} // namespace lib::process
