/*
 * Loops over a socket stream until the whole transfer is done, since one read or write may move
 * only part of the data.
 */
#include "fakes/sshd/sockets.h"

#include "lib/ssh/stream.h"

namespace fakes {

std::string readAll(lib::net::Socket& s) {
    std::string data;
    char buf[65536];
    lib::ssh::SocketStream stream(s);
    for (;;) {
        auto r = stream.read(buf);
        // A failed read returns the bytes received so far, just like a normal end.
        if (!r || r->end) {
            return data;
        }
        data.append(buf, r->count);
    }
}

bool writeAll(lib::net::Socket& s, std::string_view data) {
    lib::ssh::SocketStream stream(s);
    while (!data.empty()) {
        auto w = stream.write(std::span<const char>(data.data(), data.size()));
        if (!w) {
            return false;
        }
        data.remove_prefix(w->count);
    }
    return true;
}

} // namespace fakes
