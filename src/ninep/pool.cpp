// Number pools over a bitmap: bit k of byte n set means 8n + k is taken.
#include "ninep/pool.h"

#include <array>
#include <bit>

namespace ninep {

namespace {

// The position of the lowest clear bit of each byte value (0xFF has none).
constexpr std::array<uint8_t, 256> m2id = [] {
    std::array<uint8_t, 256> t{};
    for (size_t b = 0; b < t.size(); b++) {
        t[b] = static_cast<uint8_t>(std::countr_one(static_cast<unsigned char>(b)));
    }
    return t;
}();

} // namespace

uint32_t pool::getId() {
    std::unique_lock lock(mu_);
    size_t i = 0;
    while (i < imap_.size() && imap_[i] == 0xFF) {
        i++;
    }
    if (i == imap_.size()) {
        size_t old = imap_.size();
        size_t grown = old + 32;
        if (grown * 8 > maxid_) {
            grown = maxid_ / 8 + 1;
        }
        if (grown > old) {
            imap_.resize(grown, 0);
            // Numbers past maxid in its byte are never handed out.
            for (uint32_t n = maxid_ + 1; n < grown * 8 && n > maxid_; n++) {
                imap_[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
            }
        }
        while (i < imap_.size() && imap_[i] == 0xFF) {
            i++;
        }
    }
    if (i < imap_.size()) {
        uint8_t bit = m2id[imap_[i]];
        imap_[i] |= static_cast<uint8_t>(1u << bit);
        return static_cast<uint32_t>(8 * i + bit);
    }
    need_++;
    lock.unlock();
    return nchan_.recv().value_or(maxid_);
}

void pool::putId(uint32_t id) {
    std::unique_lock lock(mu_);
    size_t byte = id / 8;
    auto bit = static_cast<uint8_t>(1u << (id % 8));
    if (id > maxid_ || byte >= imap_.size() || !(imap_[byte] & bit)) {
        return;
    }
    if (need_ > 0) {
        // The number stays taken: it goes straight to a waiting caller.
        need_--;
        lock.unlock();
        nchan_.send(id);
        return;
    }
    imap_[byte] &= static_cast<uint8_t>(~bit);
}

size_t pool::bitmapBytes() const {
    std::lock_guard lock(mu_);
    return imap_.size();
}

} // namespace ninep
