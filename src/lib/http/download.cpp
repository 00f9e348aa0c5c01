/*
 * Fetches a file so that it appears at its target only when complete. downloadFile() checks the
 * address, makes the folder, streams the body into a TempFile, compares checksums when asked and
 * renames last. Each early return destroys the TempFile, which deletes what had arrived, so the
 * failure paths need no cleanup of their own. The download and the checksum request share one
 * client and with it the same CA file and time-out.
 */
#include "lib/http/download.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "lib/files/fd.h"
#include "lib/files/mkdir.h"
#include "lib/http/client.h"
#include "lib/text/strings.h"

namespace lib::http {

namespace fs = std::filesystem;

namespace {

errors::Status checkURL(const std::string& url) {
    auto colon = url.find("://");
    std::string scheme = text::lower(url.substr(0, colon == std::string::npos ? 0 : colon));
    if (colon == std::string::npos || (scheme != "https" && scheme != "http")) {
        return errors::fail("download {}: not an http or https address", url);
    }
    for (char ch : url) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and count as a control character. As unsigned it is 195 and passes.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) {
            return errors::fail("download {}: invalid character in address", url);
        }
    }
    return {};
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
public:
    static errors::Result<TempFile> create(const fs::path& target) {
        // The file lies beside the target because rename() works only within one file system.
        // mkstemp() replaces the six X in place, so afterwards the string holds the real name,
        // such as ".tmp-image.iso-a1B2c3".
        std::string tmpl =
            (target.parent_path() / (".tmp-" + target.filename().string() + "-XXXXXX")).string();
        files::Fd fd(::mkstemp(tmpl.data()));
        if (!fd) {
            return std::unexpected(errors::fromErrno("create temporary file " + tmpl, errno));
        }
        return TempFile(tmpl);
    }
    // The source is left with an empty path, so its destructor deletes nothing. A plain move would
    // leave the path in an unspecified state.
    TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty()) {
            // The overload with an error code does not throw for a file system error, which a
            // destructor could not let out.
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    const fs::path& path() const { return path_; }
    errors::Status renameTo(const fs::path& target) {
        if (std::rename(path_.c_str(), target.c_str()) != 0) {
            return std::unexpected(
                errors::fromErrno(fmt::format("rename {} {}", path_.string(), target.string()), errno));
        }
        // From here the destructor has nothing to delete. After a failed rename the path is kept
        // and the temporary file is still removed.
        path_.clear();
        return {};
    }

private:
    explicit TempFile(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

std::string humanSize(std::uint64_t n) {
    return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1024.0 * 1024.0));
}

// One line of at most WIDTH columns: a bar and the counts.
std::string progressLine(std::uint64_t received, std::uint64_t total, int width) {
    // A total of 0 stands for an unknown size: only the received count is shown and the bar stays
    // empty.
    std::string counts = total > 0 ? fmt::format(" {} / {}", humanSize(received), humanSize(total))
                                   : fmt::format(" {}", humanSize(received));
    // For 1 MiB of 2 MiB at width 80 the counts take 18 columns and the brackets 2, which leaves a
    // bar of 60 with 30 filled.
    int barWidth = std::max(0, width - static_cast<int>(counts.size()) - 2);
    int filled = total > 0 ? static_cast<int>(static_cast<double>(barWidth) * static_cast<double>(received) /
                                              static_cast<double>(total))
                           : 0;
    // Covers a received count above the announced total, which would make the number of blanks
    // negative.
    filled = std::clamp(filled, 0, barWidth);
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '=') +
                       std::string(static_cast<std::size_t>(barWidth - filled), ' ') + "]" + counts;
    // Cuts the line when even the counts do not fit: at width 10 the example above becomes "[] 1.0
    // MiB".
    return line.substr(0, static_cast<std::size_t>(std::max(0, width)));
}

errors::Result<std::string> publishedChecksum(const Client& client, const std::string& url) {
    auto reply = client.send(Request::get(url));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (reply->status < 200 || reply->status > 299) {
        return errors::fail("checksum {}: bad response code: {}", url, reply->status);
    }
    const std::string& body = reply->body;
    auto start = body.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        return errors::fail("checksum {}: empty checksum file", url);
    }
    auto end = body.find_first_of(" \t\r\n", start);
    // Lower case matches the digits that sha256File() prints, so the two can be compared as plain
    // strings.
    return text::lower(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

} // namespace

errors::Result<std::string> sha256File(const fs::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) {
        return std::unexpected(errors::fromErrno("open " + path.string(), errno));
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return errors::fail("sha256: digest unavailable");
    }
    char buf[64 * 1024];
    // fread() returns 0 at the end of the file and on an error alike, so the loop ends the same
    // way for both.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) {
        EVP_DigestUpdate(ctx.get(), buf, n);
    }
    // Without this test a read error would yield the checksum of the part read so far.
    if (std::ferror(f.get())) {
        return std::unexpected(errors::fromErrno("read " + path.string(), errno));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // Two digits for each byte keep leading zeros: 0x0a gives "0a", and 32 bytes give 64
        // characters.
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

errors::Status downloadFile(const std::string& url, const fs::path& target, const DownloadOptions& options) {
    // Comes before the folders are made, so a bad address leaves no trace on disk.
    if (auto ok = checkURL(url); !ok) {
        return ok;
    }
    if (auto ok = files::makeDirs(target.parent_path(), 0700); !ok) {
        return ok;
    }
    auto tmp = TempFile::create(target);
    if (!tmp) {
        return std::unexpected(tmp.error());
    }
    Client client({.caFile = options.caFile, .timeout = options.stallTimeout});
    Progress progress;
    if (options.progress != nullptr) {
        progress = [&](std::uint64_t received, std::uint64_t total) {
            *options.progress << '\r' << progressLine(received, total, options.progressWidth) << std::flush;
        };
    }
    auto reply = client.download(Request::get(url), tmp->path(), progress);
    // Ends the redrawn line after a failure too, so that later output does not overwrite the bar.
    if (options.progress != nullptr) {
        *options.progress << '\n';
    }
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // An error page is never taken for the file.
    if (reply->status < 200 || reply->status > 299) {
        return errors::fail("download {}: bad response code: {}", url, reply->status);
    }
    if (!options.checksumURL.empty()) {
        auto want = publishedChecksum(client, options.checksumURL);
        if (!want) {
            return std::unexpected(want.error());
        }
        // The file is read back from disk, so the checksum covers what was stored and not just
        // what was received.
        auto got = sha256File(tmp->path());
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got != *want) {
            return errors::fail("checksums did not match for {}: expected {}, got {}",
                                target.filename().string(), *want, *got);
        }
    }
    return tmp->renameTo(target);
}

} // namespace lib::http
