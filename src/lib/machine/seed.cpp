/*
 * Writes and reads the small ustar archive that brings a public key to a VM. Each entry is a
 * 512-byte header, followed by its data padded to whole blocks; seedPublicKey walks the same
 * layout to find the key file.
 */
#include "lib/machine/seed.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace lib::machine {
namespace {

constexpr std::size_t block = 512;

// Cuts values longer than the field. Shorter ones leave the header's zero bytes after them, which
// end the text.
void field(std::string& header, std::size_t offset, std::size_t width, std::string_view value) {
    std::memcpy(header.data() + offset, value.data(), std::min(width, value.size()));
}

std::string octal(std::size_t value, std::size_t width) {
    // Leaves one byte for the terminator: mode 0600 in width 8 gives "0000600".
    return fmt::format("{:0{}o}", value, width - 1);
}

std::string header(std::string_view name, unsigned mode, std::size_t size, char type) {
    std::string h(block, '\0');
    field(h, 0, 100, name);
    field(h, 100, 8, octal(mode, 8));
    field(h, 108, 8, octal(0, 8));
    field(h, 116, 8, octal(0, 8));
    field(h, 124, 12, octal(size, 12));
    field(h, 136, 12, octal(0, 12));
    // The checksum is summed with its own field as eight spaces, then written over them.
    field(h, 148, 8, "        ");
    h[156] = type;
    field(h, 257, 6, std::string_view("ustar\0", 6));
    field(h, 263, 2, "00");
    unsigned sum = 0;
    for (char c : h) {
        sum += static_cast<unsigned char>(c);
    }
    field(h, 148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
    return h;
}

std::size_t padded(std::size_t n) {
    // Rounds up to whole blocks: 80 gives 512, 512 stays 512 and 0 stays 0.
    return (n + block - 1) / block * block;
}

} // namespace

std::string seedArchive(std::string_view publicKey) {
    std::string out = header(".ssh/", 0700, 0, '5');
    out += header(SeedKeyFile, 0600, publicKey.size(), '0');
    out += publicKey;
    out.resize(padded(out.size()), '\0');
    // Two zero blocks end the archive. An 80-byte key makes 512 + 512 + 80 = 1104 bytes, padded to
    // 1536, and 2560 with these.
    out.append(2 * block, '\0');
    return out;
}

errors::Result<std::string> seedPublicKey(std::string_view archive) {
    std::size_t at = 0;
    while (at + block <= archive.size()) {
        std::string_view h = archive.substr(at, block);
        // A name cannot start with a zero byte, so this is the end marker.
        if (h[0] == '\0') {
            break;
        }
        std::string_view name = h.substr(0, 100);
        name = name.substr(0, name.find('\0'));
        std::string sizeText(h.substr(124, 12));
        std::size_t size = std::strtoull(sizeText.c_str(), nullptr, 8);
        if (at + block + size > archive.size()) {
            return errors::fail("the seed archive is cut short");
        }
        if (name == SeedKeyFile || name == "./.ssh/authorized_keys") {
            return std::string(archive.substr(at + block, size));
        }
        at += block + padded(size);
    }
    return errors::fail("the seed archive holds no {}", SeedKeyFile);
}

} // namespace lib::machine
