/*
 * Finds an embedded file by name and returns its unpacked content, or an error if it is absent or
 * does not unpack. Backslashes are turned into slashes first, so both spellings of a path reach
 * the same entry.
 */
#include "oskal/client/assets.h"

#include <algorithm>

#include "embed/oskal_client_assets.h"
#include "lib/text/quote.h"

namespace oskal::client {

lib::errors::Result<std::string> Asset(std::string_view name) {
    std::string key(name);
    std::replace(key.begin(), key.end(), '\\', '/');
    const auto& table = assets::embedded();
    auto stored = table.find(key);
    if (!stored) {
        return lib::errors::fail("Asset {} not found", name);
    }
    auto bytes = lib::embed::gunzip(*stored);
    if (!bytes) {
        return lib::errors::fail("Asset {} can't read by error: Read {}: {}", name, lib::text::quote(key),
                                 bytes.error().message());
    }
    return bytes;
}

} // namespace oskal::client
