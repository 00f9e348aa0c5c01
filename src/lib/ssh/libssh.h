// Inside this layer only: owning handles for libssh's objects and the library's one-time start.
#pragma once

#include <memory>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <libssh/libssh.h>

#include "lib/errors/error.h"

namespace lib::ssh {

struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct SessionFree {
    void operator()(ssh_session s) const {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
struct ChannelFree {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};

using KeyHandle = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;
using SessionHandle = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;
using ChannelHandle = std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelFree>;

// Non-blocking for a scope of our own waits; blocking again afterwards, as every other call expects.
class NonBlockingScope {
public:
    explicit NonBlockingScope(ssh_session s) : s_(s) { ssh_set_blocking(s_, 0); }
    // NOLINTNEXTLINE(bugprone-exception-escape): only a first call can throw; the constructor made it.
    ~NonBlockingScope() { ssh_set_blocking(s_, 1); }
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    ssh_session s_;
};

// Loads and starts libssh once; every session and key starts here. The error says why it cannot be used.
errors::Status initLibrary();

// A fresh key object from key text (see PrivateKey::parse for the errors).
errors::Result<KeyHandle> importKey(const std::string& text, const std::string& origin);

// libssh's last error on the session, for messages.
std::string lastError(ssh_session session);

#ifdef _WIN32
using PollFd = WSAPOLLFD;
#else
using PollFd = pollfd;
#endif
// Waits up to TIMEOUT_MS (-1: no limit) for events on the descriptors; an interruption counts as
// nothing ready. Returns what poll returns.
int pollAll(PollFd* fds, std::size_t n, int timeoutMs);

} // namespace lib::ssh

#include "lib/ssh/session.h"

namespace lib::ssh {

struct Channel::Impl {
    ssh_session session = nullptr;
    ChannelHandle channel;
    bool eofSent = false;
};

} // namespace lib::ssh
