// Inside this layer only: owning handles for libssh's objects and the library's one-time start.
#pragma once

#include <memory>
#include <string>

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

// Loads and starts libssh once; every session and key starts here. The error says why it cannot be used.
errors::Status initLibrary();

// A fresh key object from key text (see PrivateKey::parse for the errors).
errors::Result<KeyHandle> importKey(const std::string& text, const std::string& origin);

// libssh's last error on the session, for messages.
std::string lastError(ssh_session session);

} // namespace lib::ssh

#include "lib/ssh/session.h"

namespace lib::ssh {

struct Channel::Impl {
    ssh_session session = nullptr;
    ChannelHandle channel;
    bool eofSent = false;
};

} // namespace lib::ssh
