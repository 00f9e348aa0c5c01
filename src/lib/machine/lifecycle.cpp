/*
 * Changes a host's power state in three steps: read the state, call the driver, then poll until
 * the driver reports the target. startHost and stopHost differ only in the target and the driver
 * method they hand to changeState.
 */
#include "lib/machine/lifecycle.h"

#include "lib/text/quote.h"

namespace lib::machine {
namespace {

// Any state but Running reads as "stopped", so callers should pass only Running or Stopped.
errors::Error alreadyIn(const Host& host, State state) {
    std::string word = state == State::Running ? "running" : "stopped";
    return errors::Error(fmt::format("Machine {} is already {}.", text::quote(host.Name), word))
        .withKind(AlreadyInStateError)
        .withCode(static_cast<int>(state));
}

errors::Status changeState(Host& host, State target, errors::Status (Driver::*change)(), sync::Clock& clock,
                           WaitPolicy policy) {
    if (!host.Driver) {
        return errors::fail("host {} has no driver", text::quote(host.Name));
    }
    auto now = host.Driver->GetState();
    if (!now) {
        return std::unexpected(now.error());
    }
    if (*now == target) {
        return std::unexpected(alreadyIn(host, target));
    }
    // The call through the member pointer is virtual, so &Driver::Stop reaches the concrete
    // driver's Stop.
    if (auto done = ((*host.Driver).*change)(); !done) {
        return done;
    }
    return waitForState(*host.Driver, target, clock, policy);
}

} // namespace

errors::Status waitForState(Driver& driver, State state, sync::Clock& clock, WaitPolicy policy) {
    for (int i = 0; i < policy.attempts; ++i) {
        auto now = driver.GetState();
        // A failed GetState counts as "not yet" and uses up an attempt.
        if (now && *now == state) {
            return {};
        }
        clock.sleepFor(policy.pause);
    }
    return errors::fail("Maximum number of retries ({}) exceeded", policy.attempts);
}

errors::Status startHost(Host& host, sync::Clock& clock, WaitPolicy policy) {
    return changeState(host, State::Running, &Driver::Start, clock, policy);
}

errors::Status stopHost(Host& host, sync::Clock& clock, WaitPolicy policy) {
    return changeState(host, State::Stopped, &Driver::Stop, clock, policy);
}

bool isAlreadyIn(const errors::Error& error, State state) {
    // Walks the causes, so an error wrapped by a caller is still recognised.
    for (const errors::Error* e = &error; e != nullptr; e = e->cause()) {
        if (e->kind() == AlreadyInStateError && e->code() == static_cast<int>(state)) {
            return true;
        }
    }
    return false;
}

} // namespace lib::machine
