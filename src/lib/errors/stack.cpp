#include "lib/errors/stack.h"

#include <execinfo.h>

#include <array>

namespace lib::errors {

// Kept out of line so the two frames it skips are always itself and its caller.
[[gnu::noinline]] Frames captureFrames() {
    constexpr int skipped = 2;
    std::array<void*, maxFrames + skipped> buffer{};
    const int n = ::backtrace(buffer.data(), static_cast<int>(buffer.size()));
    auto frames = std::make_shared<std::vector<std::uintptr_t>>();
    for (int i = skipped; i < n; ++i) {
        frames->push_back(reinterpret_cast<std::uintptr_t>(buffer[static_cast<std::size_t>(i)]));
    }
    return frames;
}

} // namespace lib::errors
