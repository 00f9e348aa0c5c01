// The seed disk: how a VM learns the public key its driver made. The disk holds a ustar archive with
// one file, ".ssh/authorized_keys" (mode 0600, in the folder ".ssh", mode 0700), padded to whole
// 512-byte sectors; the image unpacks it into the home folder of its SSH user at first boot. This is
// the whole contract with the image's supplier.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::machine {

inline constexpr std::string_view SeedKeyFile = ".ssh/authorized_keys";

// The archive bytes for PUBLICKEY.
std::string seedArchive(std::string_view publicKey);
// The authorized_keys text held by an archive made by seedArchive (or a compatible one).
errors::Result<std::string> seedPublicKey(std::string_view archive);

} // namespace lib::machine
