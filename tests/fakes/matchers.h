// Assertions on results and waits shared by every test: IsOk() and HasError("text") on a Result or
// Status, eventually() for conditions that another thread or process makes true, and expectInOrder()
// for texts that must come in a given order.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

namespace fakes {

// Passes when the result holds a value; on failure it shows the error's message.
MATCHER(IsOk, "") {
    if (arg) {
        return true;
    }
    *result_listener << "error: " << arg.error().message();
    return false;
}

// Passes when the result holds an error whose message contains the text.
MATCHER_P(HasError, text, "") {
    if (arg) {
        *result_listener << "succeeded";
        return false;
    }
    *result_listener << "error: " << arg.error().message();
    return arg.error().message().find(std::string(text)) != std::string::npos;
}

// Checks the predicate until it holds or the time-out passes; true when it held.
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Each of TEXTS appears in OUT, after the one before it.
inline void expectInOrder(const std::string& out, const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const auto& t : texts) {
        auto found = out.find(t, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << t << "\nin:\n" << out;
        at = found + t.size();
    }
}

} // namespace fakes
