// libssh is loaded on first use, not at start-up: most commands never open an SSH session, and libssh
// brings its Kerberos libraries with it. The libssh functions this layer calls are defined here; each
// passes the call on to the loaded library, so the rest of the layer calls libssh as usual.
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/ssh/libssh.h"

namespace lib::ssh {

namespace {

// The name has no slash, so the dynamic linker looks for it along its usual search path.
constexpr const char* libraryName = "libssh.so.4";

// Names that open() checks before the library counts as loaded. It must list each function
// forwarded at the end of the file: a forwarder left out here would pass the check unnoticed and,
// if the library lacked it, call a null pointer.
constexpr std::array functions = {
    "ssh_channel_change_pty_size",
    "ssh_channel_close",
    "ssh_channel_free",
    "ssh_channel_get_exit_status",
    "ssh_channel_is_closed",
    "ssh_channel_is_eof",
    "ssh_channel_is_open",
    "ssh_channel_new",
    "ssh_channel_open_forward",
    "ssh_channel_open_session",
    "ssh_channel_poll",
    "ssh_channel_read_nonblocking",
    "ssh_channel_request_exec",
    "ssh_channel_request_pty_size",
    "ssh_channel_request_shell",
    "ssh_channel_send_eof",
    "ssh_channel_window_size",
    "ssh_channel_write",
    "ssh_connect",
    "ssh_disconnect",
    "ssh_event_add_session",
    "ssh_event_dopoll",
    "ssh_event_free",
    "ssh_event_new",
    "ssh_event_remove_session",
    "ssh_free",
    "ssh_get_error",
    "ssh_get_fd",
    "ssh_get_poll_flags",
    "ssh_is_connected",
    "ssh_key_free",
    "ssh_key_is_private",
    "ssh_key_type",
    "ssh_key_type_to_char",
    "ssh_new",
    "ssh_options_set",
    "ssh_pki_import_privkey_base64",
    "ssh_session_is_known_server",
    "ssh_set_blocking",
    "ssh_userauth_none",
    "ssh_userauth_publickey",
};

// Outcome of the one load attempt: a non-null handle comes with an empty problem, a null handle
// with the reason.
struct Library {
    void* handle = nullptr;
    std::string problem;
};

// Loads the library, checks its functions and then starts it, in that order, so an unsuitable
// library is turned down before ssh_init runs. RTLD_NOW makes unresolved symbols fail here and not
// in the middle of a session; RTLD_LOCAL keeps the library's names out of the global scope, where
// this program has functions of the same names.
Library open() {
    // Loaded for good: sessions and keys may live until the process ends.
    void* handle = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may return null, and formatting a null string is not allowed; the library's name
        // then takes its place.
        const char* why = dlerror();
        return {nullptr, fmt::format("cannot load libssh: {}", why != nullptr ? why : libraryName)};
    }
    for (const char* name : functions) {
        // A library without ssh_event_new, for example, gives "cannot load libssh: libssh.so.4 has
        // no ssh_event_new".
        if (dlsym(handle, name) == nullptr) {
            dlclose(handle);
            return {nullptr, fmt::format("cannot load libssh: {} has no {}", libraryName, name)};
        }
    }
    // ssh_init is looked up separately because it has no forwarder and is not in the list above.
    auto init = reinterpret_cast<int (*)()>(dlsym(handle, "ssh_init"));
    if (init == nullptr || init() != SSH_OK) {
        return {nullptr, "libssh could not be initialised"};
    }
    return {handle, {}};
}

const Library& library() {
    // A static local is initialised once even when several threads arrive together; the others
    // wait for the result. A failure is kept as well, so the process does not try again.
    static const Library loaded = open();
    return loaded;
}

// Calls the loaded library's function of the same name as SELF. Every session, channel, key and event
// comes from the library, so it is loaded once any of these exists.
template <auto Self, typename... A>
auto call(const char* name, A... args) {
    // Each Self gives its own instantiation and so its own cached pointer. Without it,
    // ssh_channel_is_eof and ssh_channel_is_closed, which have the same signature, would share
    // whichever pointer was found first. The lookup runs on the first call only. The compiler does
    // not check NAME against Self, so the two must be kept equal by hand.
    static const auto real = [name] {
        void* handle = library().handle;
        if (handle == nullptr) {
            // Unreachable through the layer; a null handle would make dlsym search the whole process.
            std::fprintf(stderr, "libssh called before it was loaded: %s\n", name);
            std::abort();
        }
        // dlsym gives functions as object pointers; POSIX guarantees the round trip.
        return reinterpret_cast<decltype(Self)>(dlsym(handle, name));
    }();
    // Also serves the functions that return void, since returning a void expression is allowed.
    return real(args...);
}

} // namespace

errors::Status initLibrary() {
    if (const auto& loaded = library(); loaded.handle == nullptr) {
        // The reason is passed as an argument, so braces in the linker's text are not taken for
        // format fields.
        return errors::fail("{}", loaded.problem);
    }
    return {};
}

} // namespace lib::ssh

using lib::ssh::call;

extern "C" {

// With C linkage and the signature declared by libssh's header, this definition is what the
// layer's calls link to. Its own address serves only as a type and a template key; calling through
// it would recurse without end. The forwarders below work the same way.
int ssh_channel_change_pty_size(ssh_channel channel, int cols, int rows) {
    return call<&ssh_channel_change_pty_size>("ssh_channel_change_pty_size", channel, cols, rows);
}

int ssh_channel_close(ssh_channel channel) {
    return call<&ssh_channel_close>("ssh_channel_close", channel);
}

// ChannelFree ends up here, so destroying a ChannelHandle also goes through the loaded library.
void ssh_channel_free(ssh_channel channel) {
    return call<&ssh_channel_free>("ssh_channel_free", channel);
}

int ssh_channel_get_exit_status(ssh_channel channel) {
    return call<&ssh_channel_get_exit_status>("ssh_channel_get_exit_status", channel);
}

int ssh_channel_is_closed(ssh_channel channel) {
    return call<&ssh_channel_is_closed>("ssh_channel_is_closed", channel);
}

int ssh_channel_is_eof(ssh_channel channel) {
    return call<&ssh_channel_is_eof>("ssh_channel_is_eof", channel);
}

int ssh_channel_is_open(ssh_channel channel) {
    return call<&ssh_channel_is_open>("ssh_channel_is_open", channel);
}

ssh_channel ssh_channel_new(ssh_session session) {
    return call<&ssh_channel_new>("ssh_channel_new", session);
}

// The target's host and port come first, the originator's second. Both pairs have the same types,
// so a swap would still compile.
int ssh_channel_open_forward(ssh_channel channel, const char* remotehost, int remoteport,
                             const char* sourcehost, int localport) {
    return call<&ssh_channel_open_forward>("ssh_channel_open_forward", channel, remotehost, remoteport,
                                           sourcehost, localport);
}

int ssh_channel_open_session(ssh_channel channel) {
    return call<&ssh_channel_open_session>("ssh_channel_open_session", channel);
}

// A non-zero is_stderr selects the channel's error stream, zero its normal output.
int ssh_channel_poll(ssh_channel channel, int is_stderr) {
    return call<&ssh_channel_poll>("ssh_channel_poll", channel, is_stderr);
}

int ssh_channel_read_nonblocking(ssh_channel channel, void* dest, uint32_t count, int is_stderr) {
    return call<&ssh_channel_read_nonblocking>("ssh_channel_read_nonblocking", channel, dest, count,
                                               is_stderr);
}

int ssh_channel_request_exec(ssh_channel channel, const char* cmd) {
    return call<&ssh_channel_request_exec>("ssh_channel_request_exec", channel, cmd);
}

int ssh_channel_request_pty_size(ssh_channel channel, const char* term, int cols, int rows) {
    return call<&ssh_channel_request_pty_size>("ssh_channel_request_pty_size", channel, term, cols, rows);
}

int ssh_channel_request_shell(ssh_channel channel) {
    return call<&ssh_channel_request_shell>("ssh_channel_request_shell", channel);
}

int ssh_channel_send_eof(ssh_channel channel) {
    return call<&ssh_channel_send_eof>("ssh_channel_send_eof", channel);
}

uint32_t ssh_channel_window_size(ssh_channel channel) {
    return call<&ssh_channel_window_size>("ssh_channel_window_size", channel);
}

// The length is 32 bits wide, so a caller with a larger buffer has to send it in pieces.
int ssh_channel_write(ssh_channel channel, const void* data, uint32_t len) {
    return call<&ssh_channel_write>("ssh_channel_write", channel, data, len);
}

int ssh_connect(ssh_session session) {
    return call<&ssh_connect>("ssh_connect", session);
}

// SessionFree calls this before ssh_free, while the session object still exists.
void ssh_disconnect(ssh_session session) {
    return call<&ssh_disconnect>("ssh_disconnect", session);
}

int ssh_event_add_session(ssh_event event, ssh_session session) {
    return call<&ssh_event_add_session>("ssh_event_add_session", event, session);
}

int ssh_event_dopoll(ssh_event event, int timeout) {
    return call<&ssh_event_dopoll>("ssh_event_dopoll", event, timeout);
}

void ssh_event_free(ssh_event event) {
    return call<&ssh_event_free>("ssh_event_free", event);
}

// With no arguments the pack is empty and Self alone tells this instantiation from that of
// ssh_new.
ssh_event ssh_event_new(void) {
    return call<&ssh_event_new>("ssh_event_new");
}

int ssh_event_remove_session(ssh_event event, ssh_session session) {
    return call<&ssh_event_remove_session>("ssh_event_remove_session", event, session);
}

void ssh_free(ssh_session session) {
    return call<&ssh_free>("ssh_free", session);
}

// The returned text belongs to libssh; lastError copies it into a string at once.
const char* ssh_get_error(void* error) {
    return call<&ssh_get_error>("ssh_get_error", error);
}

socket_t ssh_get_fd(ssh_session session) {
    return call<&ssh_get_fd>("ssh_get_fd", session);
}

int ssh_get_poll_flags(ssh_session session) {
    return call<&ssh_get_poll_flags>("ssh_get_poll_flags", session);
}

int ssh_is_connected(ssh_session session) {
    return call<&ssh_is_connected>("ssh_is_connected", session);
}

void ssh_key_free(ssh_key key) {
    return call<&ssh_key_free>("ssh_key_free", key);
}

// The const applies to the handle and not to the key behind it. As a parameter's outer const it is
// no part of the function's type, so the plain handle that call passes on fits.
int ssh_key_is_private(const ssh_key k) {
    return call<&ssh_key_is_private>("ssh_key_is_private", k);
}

enum ssh_keytypes_e ssh_key_type(const ssh_key key) {
    return call<&ssh_key_type>("ssh_key_type", key);
}

const char* ssh_key_type_to_char(enum ssh_keytypes_e type) {
    return call<&ssh_key_type_to_char>("ssh_key_type_to_char", type);
}

ssh_session ssh_new(void) {
    return call<&ssh_new>("ssh_new");
}

// The type that value must point to depends on the option, and nothing here can check it.
int ssh_options_set(ssh_session session, enum ssh_options_e type, const void* value) {
    return call<&ssh_options_set>("ssh_options_set", session, type, value);
}

// importKey passes a null pass phrase, so for a protected key the library turns to auth_fn and
// hands it auth_data, where the question is recorded. The new key is returned through pkey and is
// the caller's to free.
int ssh_pki_import_privkey_base64(const char* b64_key, const char* passphrase, ssh_auth_callback auth_fn,
                                  void* auth_data, ssh_key* pkey) {
    return call<&ssh_pki_import_privkey_base64>("ssh_pki_import_privkey_base64", b64_key, passphrase, auth_fn,
                                                auth_data, pkey);
}

enum ssh_known_hosts_e ssh_session_is_known_server(ssh_session session) {
    return call<&ssh_session_is_known_server>("ssh_session_is_known_server", session);
}

// NonBlockingScope calls this with 0 when it is made and with 1 when it ends.
void ssh_set_blocking(ssh_session session, int blocking) {
    return call<&ssh_set_blocking>("ssh_set_blocking", session, blocking);
}

int ssh_userauth_none(ssh_session session, const char* username) {
    return call<&ssh_userauth_none>("ssh_userauth_none", session, username);
}

int ssh_userauth_publickey(ssh_session session, const char* username, const ssh_key privkey) {
    return call<&ssh_userauth_publickey>("ssh_userauth_publickey", session, username, privkey);
}

} // extern "C"
