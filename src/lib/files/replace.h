// Writing a whole file safely. The data goes to a temporary file in the same folder, is flushed to disk and
// renamed over the target, so a crash or a full disk leaves either the old file or the new one. The new
// file keeps the old one's owner and group (a root run on a user's home must not take the file away from
// the user). A symbolic link is written through to the file it names.
//
// Some files cannot be renamed over: a file bind-mounted on its own (the rename fails with EBUSY or EXDEV)
// and a file with several hard links (a rename would cut it loose from the others). Those are rewritten in
// place: room for the new length is reserved first, the new bytes are written over the old ones and only
// then is the file cut to its new length, so the old content is never emptied before the new is written.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/files/kinds.h"

namespace lib::files {

// Writes one chunk to an open descriptor; tests replace it to fail part-way.
using ChunkWriter = std::function<bool(int fd, std::string_view data)>;

// Replaces PATH with DATA; the file gets exactly MODE (the umask is not applied). Errors name the failing
// step, as their kind and at the start of the message ("rename PATH: <reason>"): resolve (a link), open
// (OpenError: the file or its temporary could not be created), chmod, reserve, write, truncate, sync or
// rename. A failed write through the temporary leaves the target untouched.
errors::Status replaceFile(const std::string& path, std::string_view data, unsigned mode = 0600,
                           const ChunkWriter& write = {});

} // namespace lib::files
