/*
 * Looks up embedded files by exact name and unpacks them on request. find returns a view of the
 * stored bytes without copying; read calls find, then copies those bytes or passes them to gunzip,
 * as one flag for the whole table decides.
 */
#include "lib/embed/embed.h"

#include <zlib.h>

#include <algorithm>

namespace lib::embed {

std::optional<std::string_view> Table::find(std::string_view name) const {
    // The generator writes the rows sorted by name.
    auto it = std::lower_bound(files_.begin(), files_.end(), name,
                               [](const File& f, std::string_view n) { return f.name < n; });
    // lower_bound gives the first name not less than NAME, which may be a different one, so
    // equality is checked too.
    if (it == files_.end() || it->name != name) {
        return std::nullopt;
    }
    return it->data;
}

errors::Result<std::string> Table::read(std::string_view name) const {
    auto data = find(name);
    if (!data) {
        return errors::fail("Asset {} not found", name);
    }
    if (!compressed_) {
        return std::string(*data);
    }
    return gunzip(*data);
}

errors::Result<std::string> gunzip(std::string_view data) {
    z_stream zs{};
    // 16 + MAX_WBITS: expect a gzip header.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return errors::fail("gzip: cannot initialise decoder");
    }
    std::string out;
    char buf[64 * 1024];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            break;
        }
        out.append(buf, sizeof buf - zs.avail_out);
        // Input used up with room left in buf means the stream stopped early. A full buf may leave
        // output pending, so then the loop goes on.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            rc = Z_DATA_ERROR; // truncated stream
        }
    }
    // Errors leave the loop by break, not return, so the decoder's memory is freed on those paths
    // too.
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        return errors::fail("gzip: invalid or truncated data");
    }
    return out;
}

} // namespace lib::embed
