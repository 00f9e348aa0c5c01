// Copying of message records.
#include "ninep/fcall.h"

namespace ninep {

namespace {

// A window that lies in `from` is moved to the same place in `to`; any other window is kept as it is.
std::span<const uint8_t> rebase(std::span<const uint8_t> w, const std::vector<uint8_t>& from,
                                const std::vector<uint8_t>& to) {
    if (w.empty() || from.empty()) {
        return w;
    }
    const uint8_t* lo = from.data();
    const uint8_t* hi = lo + from.size();
    if (w.data() < lo || w.data() + w.size() > hi) {
        return w;
    }
    return std::span<const uint8_t>(to.data() + (w.data() - lo), w.size());
}

} // namespace

Fcall::Fcall(const Fcall& other) : FcallFields(other), Buf(other.Buf), Hold(other.Hold) {
    Pkt = rebase(other.Pkt, other.Buf, Buf);
    Data = rebase(other.Data, other.Buf, Buf);
}

Fcall& Fcall::operator=(const Fcall& other) {
    if (this != &other) {
        Fcall copy(other);
        *this = std::move(copy);
    }
    return *this;
}

} // namespace ninep
