// The one retry primitive of the local cluster: a callback is tried again only when it fails with a
// RetriableError, and the errors of all attempts come back joined, one per line.
#pragma once

#include <functional>
#include <vector>

#include "lib/errors/error.h"
#include "lib/sync/clock.h"

namespace tessmoor::util {

using lib::errors::Error;
using lib::errors::Status;

// "Temporary Error: " + the cause's message, marked retriable. Wrapping it again drops the mark.
Error RetriableError(Error cause);
inline std::unexpected<Error> retriable(Error cause) {
    return std::unexpected<Error>(RetriableError(std::move(cause)));
}

// Errors collected in order.
struct MultiError {
    std::vector<Error> Errors;

    void Collect(const Status& err);
    // Success when nothing was collected; else one new error holding every message, one per line.
    Status ToError() const;
};

// Calls CALLBACK up to ATTEMPTS times. Success ends at once; an error that is not retriable ends with the
// errors so far; a retriable one is followed by a pause of D on CLOCK (the last one too).
Status RetryAfter(int attempts, const std::function<Status()>& callback, lib::sync::Clock::Duration d,
                  lib::sync::Clock& clock = lib::sync::systemClock());

} // namespace tessmoor::util
