// A gzip stream inflated piece by piece, so that a large stored file never has to be held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lib/errors/error.h"

namespace tessmoor::assets {

class Inflater {
public:
    // DATA must outlive the inflater.
    explicit Inflater(std::string_view data);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The next inflated bytes; 0 once the stream has ended. A damaged or cut stream is an error.
    lib::errors::Result<std::size_t> read(std::span<char> buf);

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    bool ended_ = false;
};

// The inflated size that a single-member gzip stream records in its last four bytes (modulo 2^32);
// 0 when DATA is too short to hold it.
std::uint32_t gzipRecordedSize(std::string_view data);

} // namespace tessmoor::assets
