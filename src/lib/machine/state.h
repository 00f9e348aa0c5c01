// The states a VM can be in, as every driver reports them; their codes are their order here.
#pragma once

#include <optional>
#include <string_view>

namespace lib::machine {

enum class State { None, Running, Paused, Saved, Stopped, Stopping, Starting, Error, Timeout };

// "" for None, else the state's name ("Running", ...).
std::string_view stateName(State state);
// The state of that name, or none.
std::optional<State> stateFromName(std::string_view name);

} // namespace lib::machine
