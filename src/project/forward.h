// `forward`: local ports carried over SSH, through the project's SSH gateway, to services inside the
// cluster. Each argument LOCALPORT:SERVICE.NAMESPACE:REMOTEPORT gets a listener; each accepted
// connection gets its own SSH connection and a direct TCP/IP channel to SERVICE.NAMESPACE:REMOTEPORT.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "lib/errors/error.h"
#include "lib/net/socket.h"
#include "lib/ssh/session.h"

namespace pelornctl::project {

struct Endpoint {
    std::string Host;
    int Port = 0;
    // "host:port"
    std::string String() const;
};

struct SSHtunnel {
    Endpoint Local;
    Endpoint Server;
    Endpoint Remote;
    lib::ssh::ClientConfig Config;

    // Listens on the local endpoint and carries every accepted connection; returns the accept error
    // that ended it.
    lib::errors::Status Start();
    // Carries one accepted connection until both directions end, then closes all it opened.
    void forward(lib::net::Socket local);
};

// The command package's state for forward.
struct ForwardState {
    std::string sshServerHost; // the flag domain
    int sshServerPort = 2022;
    std::string defaultUser = "pelorn";
    std::string forwardLong;
    std::string forwardExample;
};
ForwardState& forwardState();

// Sets the help texts (start-up).
void initForward();

std::unique_ptr<lib::cli::Command> NewCmdForward();
lib::cli::Exit runForward(lib::cli::Command& cmd, const std::vector<std::string>& args);
lib::errors::Status validateService(const std::string& name, const std::string& ns);
// Reads the key and runs the tunnel; returns only when its accepting ends.
void beginForward(const std::string& remoteHost, int remotePort, const std::string& serverHost,
                  int serverPort, int localPort);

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
