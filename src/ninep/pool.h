// A set of small numbers (the client's tags and fids): always the lowest free one, grown 32 bytes of
// bitmap at a time up to maxid, and, once exhausted, a caller waits until a number is given back.
#pragma once

#include "lib/sync/channel.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace ninep {

class pool {
public:
    explicit pool(uint32_t maxid) : maxid_(maxid) {}

    uint32_t getId();
    // A number the pool never handed out (NOFID among them) is refused without harm.
    void putId(uint32_t id);
    size_t bitmapBytes() const;

private:
    mutable std::mutex mu_;
    int need_ = 0;
    lib::sync::Channel<uint32_t> nchan_{0};
    const uint32_t maxid_;
    std::vector<uint8_t> imap_;
};

} // namespace ninep
