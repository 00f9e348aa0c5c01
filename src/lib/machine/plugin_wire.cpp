/*
 * Carries JSON messages over a socket as one line each, for both ends of a plugin connection, and
 * tells whether this process was started as a plugin. Bytes read beyond a line stay in the buffer
 * for the next receive, so a connection needs a single reader at a time.
 */
#include <array>
#include <cstddef>

#include "lib/json/decode.h"
#include "lib/machine/plugin.h"

namespace lib::machine::plugin {
namespace {

constexpr std::size_t maxLine = std::size_t{4} * 1024 * 1024;

} // namespace

errors::Status LineConn::send(const Json& message) {
    // The dump escapes line breaks inside texts, so the added newline is the only one. Invalid
    // UTF-8 is replaced instead of throwing.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    return socket_.writeAll(std::as_bytes(std::span(line)));
}

errors::Result<Json> LineConn::receive() {
    for (;;) {
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            auto decoded = json::decodeOrdered(line);
            if (!decoded) {
                return std::unexpected(decoded.error());
            }
            return std::move(*decoded);
        }
        // Reached only without a newline in the buffer, so it bounds an unfinished message.
        if (buffer_.size() > maxLine) {
            return errors::fail("a message is longer than {} bytes", maxLine);
        }
        std::array<std::byte, 16384> chunk{};
        auto got = socket_.receive(chunk);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (got->count == 0) {
            return errors::fail("connection closed");
        }
        buffer_.append(reinterpret_cast<const char*>(chunk.data()), got->count);
    }
}

bool isPluginProcess() {
    const char* token = std::getenv(std::string(TokenVar).c_str());
    return token != nullptr && std::string_view(token) == Marker;
}

} // namespace lib::machine::plugin
