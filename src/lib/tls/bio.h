// OpenSSL over a socket without SIGPIPE: a write to a peer that has gone fails instead of ending the
// process.
#pragma once

typedef struct bio_st BIO;

namespace lib::tls {

// A socket BIO on FD (not closed with the BIO) whose writes pass MSG_NOSIGNAL; give it to SSL_set_bio.
BIO* quietSocketBio(int fd);

} // namespace lib::tls
