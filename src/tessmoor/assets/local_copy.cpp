// The copy for a cluster on the host machine itself: no VM, so the target paths are this machine's.
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/files/fd.h"
#include "lib/text/path.h"
#include "lib/text/quote.h"
#include "tessmoor/assets/addons.h"

namespace tessmoor::assets {
namespace {

using lib::errors::Result;

// Four octal digits at most (a file mode with its set-id and sticky bits), nothing else.
Result<unsigned> parseMode(std::string_view text) {
    // Checked apart from the loop so that empty text, for which the loop does nothing, is still
    // refused as invalid syntax.
    bool digits =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; });
    unsigned mode = 0;
    for (char c : text) {
        // "0640" runs through 0, 6, 52 and 416, which is octal 640. The limit is on the value, not
        // the length: "10000" reaches 4096 and is out of range, while "00640" passes.
        mode = mode * 8 + static_cast<unsigned>(c - '0');
        if (mode > 07777) {
            return lib::errors::fail("parsing {}: value out of range", lib::text::quote(text));
        }
    }
    if (!digits) {
        return lib::errors::fail("parsing {}: invalid syntax", lib::text::quote(text));
    }
    return mode;
}

// Drains the file through a fixed buffer until Read() gives 0. A failure leaves what was already
// written in the target.
lib::errors::Status writeAll(int fd, CopyableFile& file, const std::string& target) {
    char buf[64 * 1024];
    for (;;) {
        auto n = file.Read(buf);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return {};
        }
        std::size_t done = 0;
        // write() may take fewer bytes than asked, so the rest is offered again from where it
        // stopped; a signal before any byte was written just repeats the call.
        while (done < *n) {
            ssize_t w = ::write(fd, buf + done, *n - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                return std::unexpected(lib::errors::fromErrno("write " + target, errno));
            }
            done += static_cast<std::size_t>(w);
        }
    }
}

} // namespace

lib::errors::Status CopyFileLocal(CopyableFile& file) {
    std::error_code ec;
    // The error code is not looked at: a folder that could not be made shows up as the failure of
    // open() below.
    std::filesystem::create_directories(file.GetTargetDir(), ec);
    std::string target = lib::text::joinPath({file.GetTargetDir(), file.GetTargetName()});
    // Unlinking first gives the target a new inode. Opening a running program's file for writing
    // would fail with ETXTBSY, and a symbolic link would be followed instead of replaced.
    std::filesystem::remove(target, ec);
    // 0666 is cut down by the umask and holds only until fchmod() sets the file's own mode, which
    // happens before any content is written.
    lib::files::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    // Saved at once, since later calls may change errno. The open failure is reported only after
    // the permissions have parsed, so a bad mode is the error that wins.
    int createErrno = errno;
    auto mode = parseMode(file.GetPermissions());
    if (!mode) {
        return lib::errors::wrapped("Error converting permissions to integer", mode.error());
    }
    constexpr std::string_view copyFailed =
        "Error copying file to target location, do you have the correct permissions?";
    if (!out) {
        return lib::errors::wrapped(copyFailed, lib::errors::fromErrno("open " + target, createErrno));
    }
    (void)::fchmod(out.get(), static_cast<mode_t>(*mode));
    if (auto copied = writeAll(out.get(), file, target); !copied) {
        return lib::errors::wrapped(copyFailed, copied.error());
    }
    return {};
}

} // namespace tessmoor::assets
