/*
 * Runs a callback until it succeeds, fails for good or uses up its attempts, gathering each
 * failure in a MultiError on the way.
 */
#include "tessmoor/util/retry.h"

namespace tessmoor::util {

Error RetriableError(Error cause) {
    return lib::errors::wrap("Temporary Error", std::move(cause)).markRetriable();
}

void MultiError::Collect(const Status& err) {
    if (!err) {
        Errors.push_back(err.error());
    }
}

Status MultiError::ToError() const {
    if (Errors.empty()) {
        return {};
    }
    return std::unexpected(lib::errors::join(Errors));
}

Status RetryAfter(int attempts, const std::function<Status()>& callback, lib::sync::Clock::Duration d,
                  lib::sync::Clock& clock) {
    MultiError m;
    for (int i = 0; i < attempts; ++i) {
        Status err = callback();
        // Success drops the errors collected from earlier attempts.
        if (err) {
            return {};
        }
        m.Collect(err);
        if (!err.error().retriable()) {
            return m.ToError();
        }
        clock.sleepFor(d);
    }
    // With ATTEMPTS of zero or less the callback never runs and the result is success.
    return m.ToError();
}

} // namespace tessmoor::util
