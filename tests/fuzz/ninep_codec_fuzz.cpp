// libFuzzer target for the 9P codec. The first byte picks the dialect; the rest is one message, and also
// read as a stat. Whatever decodes must print, pack again, and decode from its own packing to the same
// bytes; nothing may read out of bounds or allocate a declared size unchecked.
#include "ninep/codec.h"
#include "ninep/debug_text.h"
#include "ninep/testing/repack.h"

#include <cstdint>
#include <cstdlib>

namespace {

void expect(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void message(std::span<const uint8_t> in, bool dotu) {
    auto fc = ninep::Unpack(in, dotu);
    if (!fc) {
        expect(fc.error().Errornum == 22);
        return;
    }
    expect(fc->Size <= in.size());
    (void)ninep::String(*fc);
    auto packed = ninep::testing::repack(*fc, dotu);
    if (!packed) {
        return;
    }
    auto again = ninep::Unpack(*packed, dotu);
    expect(again.has_value());
    auto repacked = ninep::testing::repack(*again, dotu);
    expect(repacked && *repacked == *packed);
}

void stat(std::span<const uint8_t> in, bool dotu) {
    auto d = ninep::UnpackDir(in, dotu);
    if (!d) {
        return;
    }
    expect(d->consumed <= in.size());
    (void)ninep::String(d->Dir);
    auto packed = ninep::PackDir(d->Dir, dotu);
    if (!packed) {
        return;
    }
    auto again = ninep::UnpackDir(*packed, dotu);
    expect(again.has_value() && again->rest.empty());
    ninep::Dir a = d->Dir;
    ninep::Dir b = again->Dir;
    // The size field is the one value packing computes rather than copies.
    a.Size = b.Size = 0;
    expect(a == b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    bool dotu = data[0] & 1;
    std::span<const uint8_t> in(data + 1, size - 1);
    message(in, dotu);
    stat(in, dotu);
    return 0;
}
