/*
 * Copies OpenSSL's socket BIO method but swaps in a write that calls send with MSG_NOSIGNAL.
 * Reading, control, creation and destruction stay those of BIO_s_socket, so the descriptor is
 * stored and fetched as there.
 */
#include "lib/tls/bio.h"

#include <sys/socket.h>

#include <cstddef>

#include <openssl/bio.h>

namespace lib::tls {

namespace {

// A socket BIO whose writes never raise SIGPIPE: a peer that has gone makes the write fail instead.
int quietWrite(BIO* b, const char* data, int len) {
    int fd = -1;
    BIO_get_fd(b, &fd);
    const ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    // Retry flags of an earlier write must go first; a stale one would make a hard failure look
    // like a full socket buffer.
    BIO_clear_retry_flags(b);
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) {
        BIO_set_retry_write(b);
    }
    return static_cast<int>(n);
}

BIO_METHOD* quietSocketMethod() {
    // Built once, on first use, as the language guarantees for a static local even with several
    // threads; the BIOs made here share it.
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        BIO_meth_set_write(m, quietWrite);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

} // namespace

BIO* quietSocketBio(int fd) {
    BIO* bio = BIO_new(quietSocketMethod());
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    return bio;
}

} // namespace lib::tls
