#include "project/forward.h"

#include <charconv>
#include <future>
#include <thread>

#include "cmd/templates/templates.h"
#include "constants/constants.h"
#include "lib/log/log.h"
#include "lib/net/tcp.h"
#include "lib/process/exit.h"
#include "lib/text/path.h"
#include "project/project_config.h"
#include "project/single_domain.h"

namespace pelornctl::project {
namespace {

using lib::errors::Status;

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// A decimal integer with an optional sign, as the whole text.
lib::errors::Result<int> parseDecimal(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.front() == '+' || end != digits.data() + digits.size() ||
        ec == std::errc::invalid_argument) {
        return lib::errors::fail("parsing \"{}\": invalid syntax", text);
    }
    if (ec == std::errc::result_out_of_range) {
        return lib::errors::fail("parsing \"{}\": value out of range", text);
    }
    return value;
}

// Why a copy failed, named by its direction.
std::string copyPrefix(const lib::errors::Error& error) {
    return error.is(lib::ssh::InputError) ? "Error copying local to remote: "
                                          : "Error copying remote to local: ";
}

} // namespace

std::string Endpoint::String() const {
    return fmt::format("{}:{}", Host, Port);
}

ForwardState& forwardState() {
    static ForwardState state;
    return state;
}

void initForward() {
    auto& state = forwardState();
    state.forwardLong = cmd::templates::LongDesc("\n\t\tForwards localPort:serviceName:remotePort");
    state.forwardExample = cmd::templates::Examples("\n\t\tpelornctl forward 8080:myservice.default:80");
}

lib::errors::Status validateService(const std::string& name, const std::string& ns) {
    ProjectConfig project;
    if (auto context = project.SetContext(); !context) {
        return lib::errors::fail(context.error());
    }
    auto client = project.client();
    if (!client) {
        return lib::errors::fail(client.error());
    }
    auto service = client->services(ns).get(name);
    if (!service) {
        return lib::errors::fail(service.error());
    }
    return {};
}

std::unique_ptr<lib::cli::Command> NewCmdForward() {
    auto& state = forwardState();
    auto command = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "forward [localPort:serviceName:remotePort]...",
        .shortHelp = "Forwards localPort:serviceName:remotePort",
        .longHelp = state.forwardLong,
        .example = state.forwardExample,
        .run = runForward,
    });
    command->flags().addString(state.sshServerHost, "domain", 'd', "", "set domain name of the ssh server");
    return command;
}

std::expected<ForwardSpec, ForwardSpecError> parseForwardArg(const std::string& arg) {
    auto pieces = split(arg, ':');
    if (pieces.size() != 3) {
        return std::unexpected(ForwardSpecError{"forwarding paramters incomplete in " + arg, ""});
    }
    ForwardSpec spec;
    for (auto [piece, port] : {std::pair{&pieces[0], &spec.localPort}, {&pieces[2], &spec.remotePort}}) {
        auto n = parseDecimal(*piece);
        if (!n) {
            return std::unexpected(ForwardSpecError{"invalid port number in " + arg, n.error().message()});
        }
        *port = *n;
    }
    auto names = split(pieces[1], '.');
    if (names.size() != 2) {
        return std::unexpected(
            ForwardSpecError{"please use the syntax <servicename>.<namespace> in " + arg, ""});
    }
    if (names[0].empty() || names[1].empty()) {
        return std::unexpected(ForwardSpecError{"please enter the service name and namespace " + arg, ""});
    }
    spec.service = names[0];
    spec.ns = names[1];
    return spec;
}

lib::cli::Exit runForward(lib::cli::Command&, const std::vector<std::string>& args) {
    if (args.empty()) {
        lib::log::error("Please enter forwarding parameters");
        lib::process::exitProcess(1);
    }
    auto& state = forwardState();
    std::vector<std::thread> tunnels;
    for (const auto& arg : args) {
        auto spec = parseForwardArg(arg);
        if (!spec) {
            lib::log::error(spec.error().message);
            if (!spec.error().cause.empty()) {
                lib::log::debug(spec.error().cause);
            }
            lib::process::exitProcess(1);
        }
        lib::log::info("Validating service name");
        if (auto found = validateService(spec->service, spec->ns); !found) {
            lib::log::fatalf("Error getting service {} in {}: {}", spec->service, arg,
                             found.error().message());
        }
        lib::log::info("Getting domain name of the ssh server");
        // One look-up (and at most one domain question) serves every argument.
        if (state.sshServerHost.empty()) {
            auto target = getSingleDomain();
            if (!target) {
                lib::log::fatal(target.error().message());
            }
            state.sshServerHost = target->domain;
            state.sshServerPort = target->port;
        }
        lib::log::info(fmt::format("{}:{}", state.sshServerHost, state.sshServerPort));
        tunnels.emplace_back(beginForward, spec->service + "." + spec->ns, spec->remotePort,
                             state.sshServerHost, state.sshServerPort, spec->localPort);
    }
    // Nothing ends the tunnels' wait: forward runs until the process is stopped.
    std::promise<void>().get_future().wait();
    return {};
}

void beginForward(const std::string& remoteHost, int remotePort, const std::string& serverHost,
                  int serverPort, int localPort) {
    SSHtunnel tunnel;
    tunnel.Local = {"localhost", localPort};
    tunnel.Server = {serverHost, serverPort};
    tunnel.Remote = {remoteHost, remotePort};
    std::string sshDir = constants::DefaultSSHpath();
    auto key = lib::ssh::PrivateKey::fromFile(lib::text::joinPath({sshDir, "id_rsa"}));
    if (!key && !key.error().is(lib::ssh::KeyError)) {
        lib::log::error("Error Reading Private key");
        lib::log::error("Generate SSH Key using `ssh-keygen -t rsa`");
        lib::log::debug(key.error().message());
        lib::process::exitProcess(1);
    }
    if (!key) {
        lib::log::fatal("Error Parsing Private key: " + key.error().message());
    }
    tunnel.Config.user = forwardState().defaultUser;
    tunnel.Config.keys = {*key};
    tunnel.Config.hostKey = lib::ssh::HostKeyCheck::knownHosts(lib::text::joinPath({sshDir, "known_hosts"}));
    (void)tunnel.Start();
}

Status SSHtunnel::Start() {
    lib::log::info("Listening on " + Local.String());
    auto listener = lib::net::listenTcp(Local.Host, Local.Port);
    if (!listener) {
        lib::log::error("Error getting client ");
        lib::log::debug(listener.error().message());
        lib::process::exitProcess(1);
    }
    for (;;) {
        auto conn = lib::net::acceptTcp(*listener);
        lib::log::info("Accepted connection");
        if (!conn) {
            listener->close();
            return lib::errors::fail(conn.error());
        }
        std::thread([tunnel = *this, c = std::move(*conn)]() mutable {
            tunnel.forward(std::move(c));
        }).detach();
    }
}

void SSHtunnel::forward(lib::net::Socket local) {
    lib::log::info("Dialing ssh " + Server.String());
    auto session = lib::ssh::Session::connect(Server.Host, Server.Port, Config);
    if (!session) {
        lib::log::error("Server dial error: " + session.error().message());
        return;
    }
    lib::log::info("Dialing ssh " + Remote.String());
    auto channel = session->openDirectTcpip(Remote.Host, Remote.Port, "127.0.0.1", local.peerPort());
    if (!channel) {
        lib::log::error("Remote dial error: " + channel.error().message());
        return;
    }
    lib::log::info("Tunneling");
    // Both directions run in one loop on this thread: libssh allows one thread per connection.
    if (auto nonBlocking = local.setNonBlocking(true); !nonBlocking) {
        lib::log::error(copyPrefix(nonBlocking.error()) + nonBlocking.error().message());
        return;
    }
    lib::ssh::SocketStream stream(local);
    if (auto copied = channel->transfer(stream, stream); !copied) {
        lib::log::error(copyPrefix(copied.error()) + copied.error().message());
    }
    // The channel, the SSH connection and the local connection close here, in that order.
}

} // namespace pelornctl::project
