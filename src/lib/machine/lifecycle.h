// Starting and stopping a host through its driver and waiting until the driver reports the state asked
// for. The waits take the caller's clock.
#pragma once

#include <chrono>

#include "lib/errors/error.h"
#include "lib/machine/host.h"
#include "lib/sync/clock.h"

namespace lib::machine {

// The kind of the error that says the host is in the asked state already; its code is the state.
inline constexpr lib::errors::Kind AlreadyInStateError{"machine.AlreadyInState"};

struct WaitPolicy {
    int attempts = 60;
    std::chrono::milliseconds pause{3000};
};

// Asks the driver until it reports STATE: "Maximum number of retries (N) exceeded" after N checks.
errors::Status waitForState(Driver& driver, State state, sync::Clock& clock, WaitPolicy policy = {});

// Starts the VM (an AlreadyInState error when it runs) and waits until it runs.
errors::Status startHost(Host& host, sync::Clock& clock, WaitPolicy policy = {});
// Stops the VM (an AlreadyInState error when it is stopped) and waits until it is stopped.
errors::Status stopHost(Host& host, sync::Clock& clock, WaitPolicy policy = {});

// True when ERROR tells that the host is already in STATE.
bool isAlreadyIn(const errors::Error& error, State state);

} // namespace lib::machine
