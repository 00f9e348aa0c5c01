// Call stacks recorded by errors where they are wrapped or joined: raw return addresses only, so the
// recording stays cheap; turning them into names is left to whoever prints them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lib::errors {

using Frames = std::shared_ptr<const std::vector<std::uintptr_t>>;

inline constexpr int maxFrames = 32;

// The calling thread's return addresses, innermost first, at most maxFrames, starting at the caller of
// the function that calls this one.
Frames captureFrames();

} // namespace lib::errors
