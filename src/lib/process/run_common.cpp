// What the runner shares across platforms: the outcome's status text, the background streams check
// and moving a Child.
#include "lib/process/run.h"

#include <csignal>
#include <cstring>
#include <utility>

#include "lib/process/background.h"
#include "lib/text/strings.h"

namespace lib::process {

errors::Status Outcome::status() const {
    if (signal != 0) {
#ifdef _WIN32
        return errors::fail("signal: {}", signal);
#else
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

errors::Status checkBackgroundStreams(const Command& command) {
    if (command.stdinMode == Input::Text || command.stdoutMode == Output::Capture ||
        command.stderrMode == Output::Capture) {
        return errors::fail("a background program cannot take text input or capture its output");
    }
    return {};
}

} // namespace detail

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), handle_(std::exchange(other.handle_, nullptr)),
      done_(std::move(other.done_)) {}

} // namespace lib::process
