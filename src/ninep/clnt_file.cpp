// The file view: a fid and an offset, with whole reads and writes and directory listings on top.
#include "ninep/clnt.h"
#include "ninep/codec.h"

#include <algorithm>
#include <cstring>

namespace ninep {

// Turns the client's single-message reads and writes into file access at a position. ReadAt and
// WriteAt send one request, which may move fewer bytes than asked. Read and Write advance the
// stored offset by what was moved, while Readn and Writen repeat the request and leave that offset
// alone.
Status File::Close() {
    return fid_->Clnt->Clunk(*fid_);
}

// An empty reply counts as the end of the file, so a buf of size 0 yields Eof as well.
Result<size_t> File::ReadAt(std::span<uint8_t> buf, uint64_t offset) {
    uint32_t count = static_cast<uint32_t>(std::min<size_t>(buf.size(), UINT32_MAX));
    auto data = fid_->Clnt->Read(*fid_, offset, count);
    if (!data) {
        return failure(data.error());
    }
    if (data->empty()) {
        return failure(Eof);
    }
    size_t n = std::min(data->size(), buf.size());
    std::memcpy(buf.data(), data->data(), n);
    return n;
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
    auto n = ReadAt(buf, offset_);
    if (n) {
        offset_ += *n;
    }
    return n;
}

File::Count File::Readn(std::span<uint8_t> buf, uint64_t offset) {
    Count c;
    // With an Iounit of 8192 and full replies, 20000 bytes arrive in reads of 8192, 8192 and 3616.
    while (c.n < buf.size()) {
        auto n = ReadAt(buf.subspan(c.n), offset + c.n);
        if (!n) {
            c.err = n.error();
            break;
        }
        c.n += *n;
    }
    return c;
}

Result<uint32_t> File::WriteAt(std::span<const uint8_t> data, uint64_t offset) {
    return fid_->Clnt->Write(*fid_, data, offset);
}

Result<uint32_t> File::Write(std::span<const uint8_t> data) {
    auto n = WriteAt(data, offset_);
    if (n) {
        offset_ += *n;
    }
    return n;
}

File::Count File::Writen(std::span<const uint8_t> data, uint64_t offset) {
    Count c;
    while (c.n < data.size()) {
        auto n = WriteAt(data.subspan(c.n), offset + c.n);
        if (!n) {
            c.err = n.error();
            break;
        }
        // Stops a loop that would make no progress; err stays empty, so the caller must compare n
        // with data.size().
        if (*n == 0) {
            break;
        }
        c.n += *n;
    }
    return c;
}

Result<std::vector<Dir>> File::Readdir(int count) {
    Clnt& clnt = *fid_->Clnt;
    std::vector<uint8_t> buf(clnt.Msize - IOHDRSZ);
    std::vector<Dir> out;
    out.reserve(32);
    // Read moves offset_ by the whole chunk, listing by the entries taken. With three 60-byte
    // entries in one read and count 2, offset_ goes from 0 to 180 and finish sets it back to 120.
    uint64_t listing = offset_;
    // However it returns, the next listing goes on just past the last entry returned.
    auto finish = [&](Result<std::vector<Dir>> r) {
        offset_ = listing;
        return r;
    };
    for (;;) {
        auto got = Read(buf);
        if (!got && !isEof(got.error())) {
            return finish(failure(got.error()));
        }
        size_t n = got ? *got : 0;
        if (n == 0) {
            return finish(std::move(out));
        }
        std::span<const uint8_t> rest(buf.data(), n);
        while (!rest.empty()) {
            auto d = UnpackDir(rest, clnt.Dotu);
            // Size leaves out its own two bytes, so a Size of 58 takes 60 bytes here.
            size_t size = d ? d->Dir.Size + 2u : 0;
            if (!d || size > rest.size()) {
                // Entries already decoded are returned first; the next call then starts at the bad
                // one and reports its error.
                if (!out.empty()) {
                    return finish(std::move(out));
                }
                return finish(failure(d ? Error{"directory entry longer than the read", 22} : d.error()));
            }
            listing += size;
            out.push_back(d->Dir);
            rest = rest.subspan(size);
            if (count != 0 && out.size() == static_cast<size_t>(count)) {
                return finish(std::move(out));
            }
        }
    }
}

} // namespace ninep
