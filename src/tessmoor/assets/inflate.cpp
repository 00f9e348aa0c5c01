/*
 * Inflates gzip data from memory in pieces the caller sizes, with zlib keeping its place between
 * calls. The constructor points zlib at the whole input, and each read() continues from there into
 * a new buffer. A failed setup is only remembered in the constructor and comes back as an error
 * from read(). The size function stands apart: it looks at the trailing bytes and inflates
 * nothing.
 */
#include "tessmoor/assets/inflate.h"

#include <zlib.h>

namespace tessmoor::assets {

struct Inflater::Stream {
    z_stream zs{};
    bool ready = false;
    // zlib's state points back at the z_stream, so it stays at one address for its whole life.
    ~Stream() {
        // inflateEnd() may only follow a successful inflateInit2().
        if (ready) {
            inflateEnd(&zs);
        }
    }
};

Inflater::Inflater(std::string_view data) : stream_(std::make_unique<Stream>()) {
    auto& zs = stream_->zs;
    // zlib's next_in is not const here, hence the cast; inflate() only reads through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
    stream_->ready = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK;
}

// Defined here because Stream is incomplete in the header and unique_ptr needs the full type to
// delete it.
Inflater::~Inflater() = default;

lib::errors::Result<std::size_t> Inflater::read(std::span<char> buf) {
    if (!stream_->ready) {
        return lib::errors::fail("gzip: cannot start the decoder");
    }
    auto& zs = stream_->zs;
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    // The buffer is filled completely unless the stream ends, so a short count means the end. An
    // empty buffer also gives 0, without ending anything.
    while (zs.avail_out > 0 && !ended_) {
        int rc = inflate(&zs, Z_NO_FLUSH);
        // Once the end is seen, inflate() is not called again and later reads return 0.
        if (rc == Z_STREAM_END) {
            ended_ = true;
        } else if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            return lib::errors::fail("gzip: unexpected end of data");
        } else if (rc != Z_OK) {
            return lib::errors::fail("gzip: invalid data");
        }
    }
    return buf.size() - zs.avail_out;
}

std::uint32_t gzipRecordedSize(std::string_view data) {
    // A 10-byte header and an 8-byte trailer are the least a gzip member takes up.
    if (data.size() < 18) {
        return 0;
    }
    std::uint32_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Lowest byte first: 00 10 00 00 gives 0x10 << 8 = 4096. Without the unsigned char step a
        // byte from 0x80 up could be sign-extended and set the higher bits too.
        size |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[data.size() - 4 + i])) << (8 * i);
    }
    return size;
}

} // namespace tessmoor::assets
