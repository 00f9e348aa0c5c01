/*
 * Carries local ports over SSH to services in the cluster. The command's own thread parses each
 * argument, checks its service and opens its listener before it turns to the next, then blocks
 * until a tunnel fails or a stop is requested. Each tunnel accepts on its own thread, and each
 * accepted connection dials SSH and copies on another. A failed accept travels back through the
 * tunnel set and ends the command, while a failed connection is logged and ends alone. Stops
 * travel the other way, from the set to the accept loops to the connections, and each level joins
 * the threads below it.
 */
#include "project/forward.h"

#include <charconv>

#include "cmd/templates/templates.h"
#include "constants/constants.h"
#include "lib/log/log.h"
#include "lib/net/tcp.h"
#include "lib/text/path.h"
#include "lib/text/strings.h"
#include "project/project_config.h"
#include "project/single_domain.h"

namespace pelornctl::project {
namespace {

using lib::cli::Exit;
using lib::errors::Status;

// Used when the domain flag names the server; a looked-up server brings its own port.
constexpr int defaultServerPort = 2022;
constexpr const char* defaultUser = "pelorn";

// A decimal integer with an optional sign, as the whole text.
lib::errors::Result<int> parseDecimal(const std::string& text) {
    std::string_view digits = text;
    // std::from_chars takes a leading minus but no plus, so one plus is removed here: "+8080" is
    // read as "8080".
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        // One sign only: "+-5" is no number.
        if (!digits.empty() && digits.front() == '-') {
            return lib::errors::fail("parsing \"{}\": invalid syntax", text);
        }
    }
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed: "8o" stops after the 8 and is refused. A second plus, as in
    // "++1", is still at the front here and is refused too.
    if (digits.empty() || digits.front() == '+' || end != digits.data() + digits.size() ||
        ec == std::errc::invalid_argument) {
        return lib::errors::fail("parsing \"{}\": invalid syntax", text);
    }
    // Reached only by well-formed numbers: "99999999999" is all digits, so it passes the syntax
    // check, but it does not fit an int.
    if (ec == std::errc::result_out_of_range) {
        return lib::errors::fail("parsing \"{}\": value out of range", text);
    }
    // No port range is applied, so -80 and 70000 both come back as plain numbers.
    return value;
}

// Why a copy failed, named by its direction.
std::string copyPrefix(const lib::errors::Error& error) {
    // The input kind stands for the local to remote direction; any other kind gets the second
    // text.
    return error.is(lib::ssh::InputError) ? "Error copying local to remote: "
                                          : "Error copying remote to local: ";
}

} // namespace

std::string Endpoint::String() const {
    return fmt::format("{}:{}", Host, Port);
}

void TunnelSet::start(SSHtunnel tunnel, lib::net::Socket listener) {
    // The thread's function owns the tunnel and the listener, so both last as long as its accept
    // loop. It also keeps a pointer to this set, which cannot be copied and joins its threads
    // before failed_ is destroyed. The token is the jthread's own, so destroying the thread
    // requests the stop.
    threads_.emplace_back(
        [this, tunnel = std::move(tunnel), listener = std::move(listener)](std::stop_token stop) mutable {
            // A requested stop counts as success and sends nothing, so only a real accept failure
            // wakes the waiting command.
            if (auto served = tunnel.serve(listener, stop); !served) {
                failed_.send(served.error());
            }
        });
}

Exit TunnelSet::wait(std::stop_token stop) {
    auto failure = failed_.receive(std::move(stop));
    // An empty result means the stop came first. The tunnels may still be running at this point;
    // the set's destructor ends them.
    if (!failure) {
        return {};
    }
    return lib::cli::failure(*failure);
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
    // The service is fetched only to learn that it exists. Its ports are not compared with the
    // remote port of the argument.
    auto service = client->services(ns).get(name);
    if (!service) {
        return lib::errors::fail(service.error());
    }
    return {};
}

std::unique_ptr<lib::cli::Command> makeForwardCommand() {
    // The flag and the run callback share these options. The callback's share keeps them alive
    // after this function returns, until the command itself goes.
    auto options = std::make_shared<ForwardOptions>();
    auto command = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "forward [localPort:serviceName:remotePort]...",
        .shortHelp = "Forwards localPort:serviceName:remotePort",
        .longHelp = cmd::templates::LongDesc("\n\t\tForwards localPort:serviceName:remotePort"),
        .example = cmd::templates::Examples("\n\t\tpelornctl forward 8080:myservice.default:80"),
        .run = [options](lib::cli::Command&,
                         const std::vector<std::string>& args) { return runForward(*options, args); },
    });
    command->flags().addString(options->sshServerHost, "domain", 'd', "",
                               "set domain name of the ssh server");
    return command;
}

std::expected<ForwardSpec, ForwardSpecError> parseForwardArg(const std::string& arg) {
    auto pieces = lib::text::split(arg, ':');
    if (pieces.size() != 3) {
        return std::unexpected(ForwardSpecError{"forwarding paramters incomplete in " + arg, ""});
    }
    ForwardSpec spec;
    // Both ports go through the same check, the local one first: in "x:svc.ns:8o" the parse error
    // kept as the cause is the one for "x".
    for (auto [piece, port] : {std::pair{&pieces[0], &spec.localPort}, {&pieces[2], &spec.remotePort}}) {
        auto n = parseDecimal(*piece);
        if (!n) {
            return std::unexpected(ForwardSpecError{"invalid port number in " + arg, n.error().message()});
        }
        *port = *n;
    }
    // Exactly one dot is allowed: "myservice" gives one name and "a.b.c" gives three, and both are
    // refused. ".default" does give two, the first of them empty, which the next check catches.
    auto names = lib::text::split(pieces[1], '.');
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

Exit runForward(const ForwardOptions& options, const std::vector<std::string>& args, std::stop_token stop) {
    if (args.empty()) {
        lib::log::error("Please enter forwarding parameters");
        return lib::cli::exitWith(1);
    }
    std::string serverHost = options.sshServerHost;
    int serverPort = defaultServerPort;
    // Declared before the checks: a bad later argument stops and joins the tunnels already running.
    TunnelSet tunnels;
    for (const auto& arg : args) {
        auto spec = parseForwardArg(arg);
        if (!spec) {
            lib::log::error(spec.error().message);
            // The parser's detail goes to the debug level only; the message above already names
            // the argument.
            if (!spec.error().cause.empty()) {
                lib::log::debug(spec.error().cause);
            }
            return lib::cli::exitWith(1);
        }
        lib::log::info("Validating service name");
        if (auto found = validateService(spec->service, spec->ns); !found) {
            return lib::cli::failure(lib::errors::Error(fmt::format(
                "Error getting service {} in {}: {}", spec->service, arg, found.error().message())));
        }
        lib::log::info("Getting domain name of the ssh server");
        // One look-up (and at most one domain question) serves every argument.
        if (serverHost.empty()) {
            auto target = getSingleDomain();
            if (!target) {
                return lib::cli::failure(target.error());
            }
            // Host and port are replaced together, and the filled host makes later arguments skip
            // the look-up.
            serverHost = target->domain;
            serverPort = target->port;
        }
        lib::log::info(fmt::format("{}:{}", serverHost, serverPort));
        // The name "service.namespace" is not resolved on this machine: it is handed to the SSH
        // server, which opens the connection from its side.
        if (auto begun = beginForward(spec->service + "." + spec->ns, spec->remotePort, serverHost,
                                      serverPort, spec->localPort, tunnels);
            !begun) {
            return begun;
        }
    }
    // Reached only when every argument has its listener open.
    return tunnels.wait(std::move(stop));
}

Exit beginForward(const std::string& remoteHost, int remotePort, const std::string& serverHost,
                  int serverPort, int localPort, TunnelSet& tunnels) {
    SSHtunnel tunnel;
    // Listening on localhost keeps the forwarded port to clients on this machine.
    tunnel.Local = {"localhost", localPort};
    tunnel.Server = {serverHost, serverPort};
    tunnel.Remote = {remoteHost, remotePort};
    std::string sshDir = constants::DefaultSSHpath();
    auto key = lib::ssh::PrivateKey::fromFile(lib::text::joinPath({sshDir, "id_rsa"}));
    // A key file that cannot be read leads to the hint to generate one, with the detail at debug
    // level. A file that was read but does not parse is reported below with its own cause. Both
    // come before the listener, so neither leaves a port open.
    if (!key && !key.error().is(lib::ssh::KeyError)) {
        lib::log::error("Error Reading Private key");
        lib::log::error("Generate SSH Key using `ssh-keygen -t rsa`");
        lib::log::debug(key.error().message());
        return lib::cli::exitWith(1);
    }
    if (!key) {
        return lib::cli::failure(lib::errors::Error("Error Parsing Private key: " + key.error().message()));
    }
    tunnel.Config.user = defaultUser;
    tunnel.Config.keys = {*key};
    tunnel.Config.hostKey = lib::ssh::HostKeyCheck::knownHosts(lib::text::joinPath({sshDir, "known_hosts"}));

    lib::log::info("Listening on " + tunnel.Local.String());
    // Opened on the caller's thread, so a port already in use ends the command here and not later
    // through the wait.
    auto listener = lib::net::listenTcp(tunnel.Local.Host, tunnel.Local.Port);
    if (!listener) {
        lib::log::error("Error getting client ");
        lib::log::debug(listener.error().message());
        return lib::cli::exitWith(1);
    }
    tunnels.start(std::move(tunnel), std::move(*listener));
    return {};
}

Status SSHtunnel::serve(lib::net::Socket& listener, std::stop_token stop) {
    // Shutting the listener down ends a waiting accept.
    std::stop_callback onStop(stop, [&listener] { listener.shutdown(); });
    // Destroyed first on every return, which stops and joins the connection threads while the
    // tunnel they point to still exists.
    Connections connections;
    for (;;) {
        auto conn = lib::net::acceptTcp(listener);
        // Checked before the result, because the shutdown makes accept fail as well and that must
        // not count as an error.
        if (stop.stop_requested()) {
            return {};
        }
        lib::log::info("Accepted connection");
        if (!conn) {
            listener.close();
            return lib::errors::fail(conn.error());
        }
        // The shared pointer lets a lambda that is not mutable move the socket out when it runs.
        auto local = std::make_shared<lib::net::Socket>(std::move(*conn));
        bool started = connections.group.spawn(
            [this, local, token = connections.stop.get_token()] { forward(std::move(*local), token); });
        // Only this connection is lost; the loop goes on accepting.
        if (!started) {
            lib::log::error("Error carrying the connection: no thread can be started for it");
        }
    }
}

void SSHtunnel::forward(lib::net::Socket local, std::stop_token stop) const {
    // Shutting the local connection down ends its copy; the SSH connection ends through its own token.
    std::stop_callback onStop(stop, [&local] { local.shutdown(); });
    lib::log::info("Dialing ssh " + Server.String());
    auto session = lib::ssh::Session::connect(Server.Host, Server.Port, Config, stop);
    if (!session) {
        // A stop interrupts the dial, so an error after it is expected and stays out of the log.
        if (!stop.stop_requested()) {
            lib::log::error("Server dial error: " + session.error().message());
        }
        return;
    }
    lib::log::info("Dialing ssh " + Remote.String());
    // The last two arguments tell the server where the connection came from, as a direct TCP/IP
    // channel requires.
    auto channel = session->openDirectTcpip(Remote.Host, Remote.Port, "127.0.0.1", local.peerPort());
    if (!channel) {
        if (!stop.stop_requested()) {
            lib::log::error("Remote dial error: " + channel.error().message());
        }
        return;
    }
    lib::log::info("Tunneling");
    // Both directions run in one loop on this thread: libssh allows one thread per connection.
    if (auto nonBlocking = local.setNonBlocking(true); !nonBlocking) {
        lib::log::error(copyPrefix(nonBlocking.error()) + nonBlocking.error().message());
        return;
    }
    // One stream over the local socket serves as both source and sink of the transfer.
    lib::ssh::SocketStream stream(local);
    if (auto copied = channel->transfer(stream, stream); !copied && !stop.stop_requested()) {
        lib::log::error(copyPrefix(copied.error()) + copied.error().message());
    }
    // The channel, the SSH connection and the local connection close here, in that order.
}

} // namespace pelornctl::project
