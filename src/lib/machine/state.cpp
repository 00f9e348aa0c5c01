/*
 * Translates between State values and their names through one table indexed by the enum's code, so
 * both must keep the same order.
 */
#include "lib/machine/state.h"

#include <array>

namespace lib::machine {
namespace {

constexpr std::array<std::string_view, 9> names{"",         "Running",  "Paused", "Saved",  "Stopped",
                                                "Stopping", "Starting", "Error",  "Timeout"};

} // namespace

std::string_view stateName(State state) {
    auto i = static_cast<std::size_t>(state);
    // A code beyond the table gives empty text.
    return i < names.size() ? names[i] : std::string_view{};
}

std::optional<State> stateFromName(std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Case matters: "running" finds nothing, while "" gives None.
        if (names[i] == name) {
            return static_cast<State>(i);
        }
    }
    return std::nullopt;
}

} // namespace lib::machine
