// Little-endian reading and writing of the 9P wire primitives over a byte window. The writer trusts its
// caller to have sized the window; the reader reports every field that does not fit.
#pragma once

#include "ninep/fcall.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace ninep::wire {

class Writer {
public:
    // The position counts from the start of the window, so a body can be written at an offset
    // behind its header.
    explicit Writer(std::span<uint8_t> out, size_t at = 0) : out_(out), pos_(at) {}

    void u8(uint8_t v) { out_[pos_++] = v; }
    void u16(uint16_t v) { uint(v, 2); }
    void u32(uint32_t v) { uint(v, 4); }
    void u64(uint64_t v) { uint(v, 8); }
    // The count in front has two bytes, so s may be at most 65535 bytes long.
    void str(std::string_view s) {
        u16(static_cast<uint16_t>(s.size()));
        bytes(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    void qid(const Qid& q) {
        u8(q.Type);
        u32(q.Version);
        u64(q.Path);
    }
    void bytes(std::span<const uint8_t> b) {
        // An empty span may have a null pointer, which memcpy does not allow even for zero bytes.
        if (!b.empty()) {
            std::memcpy(out_.data() + pos_, b.data(), b.size());
        }
        pos_ += b.size();
    }
    size_t pos() const { return pos_; }

private:
    // Writes the n lowest bytes, lowest first: 0x0102 with n = 2 becomes 02 01.
    void uint(uint64_t v, int n) {
        for (int i = 0; i < n; i++) {
            out_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
        }
    }

    std::span<uint8_t> out_;
    size_t pos_;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}

    // Each returns false, reading nothing, when the field does not fit in what is left.
    bool u8(uint8_t& v) { return uint(v, 1); }
    bool u16(uint16_t& v) { return uint(v, 2); }
    bool u32(uint32_t& v) { return uint(v, 4); }
    bool u64(uint64_t& v) { return uint(v, 8); }
    bool str(std::string& s) {
        uint16_t n = 0;
        // The order matters: peekU16 needs two bytes, and left() - 2 would wrap around below that.
        // For 05 00 61 62 the count is 5 but 2 bytes follow, so it fails with the position
        // unmoved.
        if (left() < 2 || left() - 2 < peekU16()) {
            return false;
        }
        u16(n);
        s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        return true;
    }
    bool qid(Qid& q) {
        // Checks all 13 bytes (1 + 4 + 8) at once, so that a short qid is not read in part.
        if (left() < 13) {
            return false;
        }
        return u8(q.Type) && u32(q.Version) && u64(q.Path);
    }
    // Relies on the position never passing the end; beyond it the subtraction would wrap to a huge
    // number.
    size_t left() const { return in_.size() - pos_; }
    size_t pos() const { return pos_; }
    std::span<const uint8_t> rest() const { return in_.subspan(pos_); }
    // Unchecked: the caller must already know that n bytes are left.
    void skip(size_t n) { pos_ += n; }

private:
    uint16_t peekU16() const { return static_cast<uint16_t>(in_[pos_] | (in_[pos_ + 1] << 8)); }

    template <class T>
    bool uint(T& v, size_t n) {
        if (left() < n) {
            return false;
        }
        uint64_t x = 0;
        for (size_t i = 0; i < n; i++) {
            // Each byte is widened before the shift, since an int cannot be shifted by 32 or more.
            x |= static_cast<uint64_t>(in_[pos_ + i]) << (8 * i);
        }
        v = static_cast<T>(x);
        pos_ += n;
        return true;
    }

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

} // namespace ninep::wire
