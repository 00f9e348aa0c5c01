// Packs a decoded message again with the packer of its type (or by hand for the types that have none), so
// tests and the fuzz target can check that decoding and packing agree.
#pragma once

#include "ninep/codec.h"

#include <optional>
#include <vector>

namespace ninep::testing {

// The packed bytes of fc's values, or nothing when packing fails.
std::optional<std::vector<uint8_t>> repack(const Fcall& fc, bool dotu);

} // namespace ninep::testing
