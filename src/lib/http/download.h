// Streaming a file from an HTTPS address into place: the body goes into a ".tmp-" file beside the
// target, is checked against a published SHA-256 when asked, and is renamed onto the target only after
// everything succeeded, so the target is never a partial or unchecked file. No retries.
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "lib/errors/error.h"

namespace lib::http {

struct DownloadOptions {
    // A PEM bundle trusted besides the system's CAs; empty for none.
    std::string caFile;
    // Where the SHA-256 of the file is published: its first blank-separated word, in hex. Empty: none.
    std::string checksumURL;
    // A download that receives nothing for this long fails.
    std::chrono::milliseconds stallTimeout{60'000};
    // Where a progress bar is drawn (one line, redrawn in place); null for none.
    std::ostream* progress = nullptr;
    int progressWidth = 80;
};

// Downloads URL to TARGET, creating missing folders with mode 0700. A reply other than 2xx fails.
errors::Status downloadFile(const std::string& url, const std::filesystem::path& target,
                            const DownloadOptions& options = {});

// The hex SHA-256 of the file at PATH.
errors::Result<std::string> sha256File(const std::filesystem::path& path);

} // namespace lib::http
