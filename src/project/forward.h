// `forward`: local ports carried over SSH, through the project's SSH gateway, to services inside the
// cluster. Each argument LOCALPORT:SERVICE.NAMESPACE:REMOTEPORT gets a listener; each accepted
// connection gets its own SSH connection and a direct TCP/IP channel to SERVICE.NAMESPACE:REMOTEPORT.
// The command runs until a tunnel fails to accept or a stop is requested; every thread it starts is
// owned and joined before it returns.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "lib/net/socket.h"
#include "lib/ssh/session.h"
#include "lib/sync/oneshot.h"
#include "lib/sync/task_group.h"

namespace pelornctl::project {

struct Endpoint {
    std::string Host;
    int Port = 0;
    // "host:port"
    std::string String() const;
};

// The connections of one tunnel: whatever ends the tunnel stops them all, and the group joins them.
struct Connections {
    std::stop_source stop;
    lib::sync::TaskGroup group;
    Connections() = default;
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    ~Connections() {
        stop.request_stop();
        group.wait();
    }
};

struct SSHtunnel {
    Endpoint Local;
    Endpoint Server;
    Endpoint Remote;
    lib::ssh::ClientConfig Config;

    // Accepts on LISTENER and carries every connection on a thread of its own until accepting fails,
    // which closes the listener and is the result, or a stop is requested, which ends every
    // connection and returns success.
    lib::errors::Status serve(lib::net::Socket& listener, std::stop_token stop);
    // Carries one accepted connection until both directions end or a stop is requested, then closes
    // all it opened.
    void forward(lib::net::Socket local, std::stop_token stop) const;
};

// The running tunnels of one forward command, each on a thread of its own. The first tunnel whose
// accepting fails ends the wait; the others are stopped and joined when the set ends.
class TunnelSet {
public:
    TunnelSet() = default;
    TunnelSet(const TunnelSet&) = delete;
    TunnelSet& operator=(const TunnelSet&) = delete;

    void start(SSHtunnel tunnel, lib::net::Socket listener);
    // Status 1 with the accept error of the first tunnel that failed, or success once STOP is requested.
    lib::cli::Exit wait(std::stop_token stop);

private:
    lib::sync::OneShot<lib::errors::Error> failed_;
    std::vector<std::jthread> threads_; // after failed_: joined before it goes
};

// The flag of forward.
struct ForwardOptions {
    std::string sshServerHost; // the flag "domain"
};

std::unique_ptr<lib::cli::Command> makeForwardCommand();
// Runs until a tunnel fails or STOP is requested (never, for the command line).
lib::cli::Exit runForward(const ForwardOptions& options, const std::vector<std::string>& args,
                          std::stop_token stop = {});
lib::errors::Status validateService(const std::string& name, const std::string& ns);
// Reads the key, listens on the local port and starts the tunnel in TUNNELS. A failure is the
// command's end, its messages logged.
lib::cli::Exit beginForward(const std::string& remoteHost, int remotePort, const std::string& serverHost,
                            int serverPort, int localPort, TunnelSet& tunnels);

// One forwarding argument, checked.
struct ForwardSpec {
    int localPort = 0;
    std::string service;
    std::string ns;
    int remotePort = 0;
};
// The argument's pieces, or the message the command logs for it (with the cause for the debug level).
struct ForwardSpecError {
    std::string message;
    std::string cause;
};
std::expected<ForwardSpec, ForwardSpecError> parseForwardArg(const std::string& arg);

} // namespace pelornctl::project
