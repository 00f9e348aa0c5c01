/*
 * Reads a file through one descriptor in chunks of up to 16 KiB until read returns 0, and gives up
 * at the first chunk that would pass the limit.
 */
#include "lib/files/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/files/fd.h"

namespace lib::files {

errors::Result<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(errors::fromErrno("open " + path.string(), errno).withKind(OpenError));
    }
    std::string data;
    char buf[16 * 1024];
    for (;;) {
        auto n = ::read(fd.get(), buf, sizeof buf);
        // A signal that came before any byte is no failure, so the read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(errors::fromErrno("read " + path.string(), errno).withKind(ReadError));
        }
        if (n == 0) {
            return data;
        }
        auto got = static_cast<std::size_t>(n);
        // data.size() never exceeds limit, so this subtraction cannot wrap, while a sum could with
        // the default limit. With limit 999 and a first chunk of 1000 bytes, 1000 > 999 fails;
        // exactly 999 bytes would pass.
        if (got > limit - data.size()) {
            return std::unexpected(
                errors::Error(fmt::format("read {}: larger than {} bytes", path.string(), limit))
                    .withKind(TooLargeError));
        }
        data.append(buf, got);
    }
}

} // namespace lib::files
