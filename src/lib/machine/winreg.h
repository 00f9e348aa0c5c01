// String values of the local machine's registry hive, which only Windows has: elsewhere every key is
// missing.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::machine {

// Failures name the step: the key could not be opened, or the key had no such string value.
inline constexpr errors::Kind RegistryKeyMissing{"machine.registry.key"};
inline constexpr errors::Kind RegistryValueMissing{"machine.registry.value"};

// The string VALUE of KEY (as "SOFTWARE\Oracle\VirtualBox") under HKEY_LOCAL_MACHINE.
errors::Result<std::string> localMachineString(std::string_view key, std::string_view value);

} // namespace lib::machine
