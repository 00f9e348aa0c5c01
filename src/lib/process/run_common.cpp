// What the runner shares across platforms: the outcome's status text, the stream checks and moving a
// Child.
#include "lib/process/run.h"

#include <csignal>
#include <cstring>
#include <utility>

#include "lib/process/background.h"
#include "lib/text/strings.h"

namespace lib::process {

errors::Status Outcome::status() const {
    // The signal is tested first because a killed program also carries exitCode -1 on POSIX, which
    // would otherwise read "exit status -1".
    if (signal != 0) {
#ifdef _WIN32
        return errors::fail("signal: {}", signal);
#else
        // The description is null for a number the C library does not know, hence the numeric
        // fallback; signal 9 gives "signal: killed".
        const char* name = sigdescr_np(signal);
        return errors::fail("signal: {}",
                            lib::text::lower(name != nullptr ? name : fmt::format("signal {}", signal)));
#endif
    }
    if (exitCode != 0) {
        return errors::fail("exit status {}", exitCode);
    }
    return {};
}

namespace detail {

errors::Status checkBackgroundStreams(const Command& command, bool childReads) {
    if (command.stdinMode == Input::Text || command.stdoutMode == Output::Capture ||
        command.stderrMode == Output::Capture) {
        return errors::fail("a background program cannot take text input or capture its output");
    }
    // With childReads true, Read passes for standard output but still fails for standard error;
    // with it false, both fail.
    if (command.stderrMode == Output::Read || (command.stdoutMode == Output::Read && !childReads)) {
        return errors::fail("only the standard output of a Child can be read");
    }
    return {};
}

errors::Status checkForegroundStreams(const Command& command) {
    if (command.stdoutMode == Output::Read || command.stderrMode == Output::Read) {
        return errors::fail("only the standard output of a Child can be read");
    }
    return {};
}

} // namespace detail

// The source is left with pid_ -1, so its destructor neither signals nor waits for the program
// that now belongs to the new object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), handle_(std::exchange(other.handle_, nullptr)),
      outFd_(std::exchange(other.outFd_, -1)), outHandle_(std::exchange(other.outHandle_, nullptr)),
      done_(std::move(other.done_)) {}

} // namespace lib::process
