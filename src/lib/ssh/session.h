// SSH client connections over libssh: dial, check the server's host key, authenticate with private keys,
// then run commands, open shells or forward TCP connections through channels.
//
// libssh allows one thread at a time per connection: a Session and its Channels belong to the thread
// that uses them. Different sessions may run in different threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/ssh/key.h"
#include "lib/ssh/stream.h"

namespace lib::ssh {

// The direction of a copy that failed: local input to the channel, or the channel's output.
inline constexpr errors::Kind InputError{"ssh.input"};
inline constexpr errors::Kind OutputError{"ssh.output"};
// A connection attempt ended by a stop request: "ssh: stopped".
inline constexpr errors::Kind StoppedError{"ssh.stopped"};

// How the server's host key is checked.
struct HostKeyCheck {
    // The key must be one that this OpenSSH known-hosts file lists for the host and port ("[host]:port"
    // entries, plain host names for port 22, hashed entries); any other key, or none, fails the dial.
    static HostKeyCheck knownHosts(std::filesystem::path file) { return {true, std::move(file)}; }
    // Any key is accepted.
    static HostKeyCheck acceptAny() { return {false, {}}; }

    bool check = true;
    std::filesystem::path knownHostsFile;
};

struct ClientConfig {
    std::string user;
    // Offered in order until the server accepts one.
    std::vector<PrivateKey> keys;
    HostKeyCheck hostKey;
    // Limits the TCP connect, the SSH handshake and each key's authentication. Zero leaves the connect
    // to the system, the handshake to 10 seconds and authentication unlimited (a stop still ends it).
    std::chrono::milliseconds timeout{0};
};

// The result of one remote command.
struct ExecResult {
    std::string out;
    std::string err;
    // The remote exit status; -1 when the command ended without one (for example by a signal).
    int exitStatus = 0;

    // Success, or "Process exited with status N" / "Process exited without an exit status".
    errors::Status status() const;
};

// A terminal for a remote shell.
struct Pty {
    std::string term = "xterm";
    int columns = 80;
    int rows = 24;
};

class Session;

// One channel of a session: a command, a shell or a forwarded TCP connection. Used on the session's
// thread, and never after the session.
class Channel {
public:
    Channel(Channel&&) noexcept;
    Channel& operator=(Channel&&) noexcept;
    ~Channel();

    // Copies INPUT into the channel and the channel's output into OUT (and its error stream into ERR;
    // a null sink discards it) until both directions end: the input ends (the channel then gets its
    // end of data) and the remote end sends its end of data, or the remote end closes the channel.
    // A failed direction ends the copy; its error has the kind InputError or OutputError.
    errors::Status transfer(Source& input, Sink& out, Sink* err = nullptr);

    // Waits for the remote command's exit status (-1 when it ended without one).
    int exitStatus();
    // Tells the remote terminal its new size.
    errors::Status changePtySize(int columns, int rows);
    // Sends the end of data and closes the channel.
    void close();

private:
    friend class Session;
    struct Impl;
    explicit Channel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class Session {
public:
    // Dials HOST:PORT over TCP, makes the SSH handshake, checks the host key and authenticates
    // as config.user with config.keys. A stop requested through STOP, from any thread, ends the
    // connection's traffic: the connection attempt, at whatever step, fails with StoppedError, and a
    // transfer waiting on the connection fails. The session itself is still closed on its own thread.
    static errors::Result<Session> connect(const std::string& host, int port, const ClientConfig& config,
                                           std::stop_token stop = {});

    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // Runs COMMAND in a new channel with INPUT as its standard input, collects both outputs and
    // waits for the exit status.
    errors::Result<ExecResult> run(std::string_view command, std::string_view input = {});
    // Starts COMMAND in a new channel, for callers that stream its input or output themselves.
    errors::Result<Channel> exec(std::string_view command);
    // Starts an interactive shell on a remote terminal.
    errors::Result<Channel> shell(const Pty& pty);
    // Opens a direct TCP/IP channel (RFC 4254, 7.2): the server connects to HOST:PORT for us;
    // ORIGIN_HOST and ORIGIN_PORT say where the connection came from.
    errors::Result<Channel> openDirectTcpip(const std::string& host, int port, const std::string& originHost,
                                            int originPort);
    // Ends the connection; the session is then unusable.
    void disconnect();

private:
    struct Impl;
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace lib::ssh
