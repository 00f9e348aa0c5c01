// `pelornctl forward` run as a user would: its argument checks, and connections carried through a real
// OpenSSH server to services on loopback.
#include <fstream>
#include <future>
#include <list>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/sshd/sockets.h"
#include "fakes/sshd/sshd.h"
#include "harness.h"
#include "lib/net/tcp.h"
#include "lib/ssh/stream.h"
#include "project/forward.h"

namespace {

using ::testing::HasSubstr;

// Drives the forward command from its argument checks to data carried through an SSH server to an
// echo service, judging it by exit status, log lines and bytes returned. The fixture prepares a
// home folder with a key, known hosts, a gateway and a service, which the command reads when it
// starts. Most tests run the command in the background and wait for its "Listening" line before
// they connect, since an earlier dial would be refused. The kernel's connection table then shows
// whether the SSH side has closed as well. One test calls the command inside this process so that
// it can request a stop.
TEST(Forward, ArgumentsAreCheckedInOrder) {
    e2e::ProjectRig h;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Messages are matched letter for letter. In the last row the second argument is well formed,
    // yet the error for the first must still end the command.
    for (const auto& c : std::vector<Case>{
             {{}, "Please enter forwarding parameters"},
             {{"8080:svc.ns"}, "forwarding paramters incomplete in 8080:svc.ns"},
             {{"8080:myservice:80"}, "please use the syntax <servicename>.<namespace> in 8080:myservice:80"},
             {{"8080:a.b.c:80"}, "please use the syntax <servicename>.<namespace> in 8080:a.b.c:80"},
             {{"8080:.default:80"}, "please enter the service name and namespace 8080:.default:80"},
             {{"x:svc.ns:80"}, "invalid port number in x:svc.ns:80"},
             {{"80:svc.ns:y", "8080:svc.ns:80"}, "invalid port number in 80:svc.ns:y"},
         }) {
        std::vector<std::string> args{"forward"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = h.pelornctl(args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_THAT(r.err, HasSubstr("level=error msg=\"" + c.message + "\"")) << r.err;
        // A bad argument has to stop the command before it logs this line.
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Validating service name")));
        EXPECT_EQ(r.out, "");
    }
}

} // namespace

namespace {

namespace fs = std::filesystem;
using lib::net::Socket;

// Port 0 lets the kernel choose a free port. The temporary listener goes at the end of the
// statement, so nothing holds the number after the return and the caller should bind it soon.
int freePort() {
    return lib::net::listenTcp("127.0.0.1", 0)->localPort();
}

using fakes::readAll;
using fakes::writeAll;

// An echo service on loopback: every connection gets back what it sends, then the end. Its threads end
// with it: the listener and every connection are shut down first.
class Echo {
public:
    Echo() : listener_(*lib::net::listenTcp("127.0.0.1", 0)) {
        // Destroying a jthread requests its stop and joins it, so Echo needs no destructor of its
        // own.
        acceptor_ = std::jthread([this](std::stop_token stop) {
            // The accept below blocks and does not look at the token; shutting the listener down
            // is what wakes it.
            std::stop_callback onStop(stop, [this] { listener_.shutdown(); });
            // Local to the thread, so leaving the loop destroys the list, which stops and joins
            // each connection's thread before the acceptor itself ends.
            std::list<std::jthread> connections;
            for (;;) {
                auto c = lib::net::acceptTcp(listener_);
                // The second test covers a connection accepted just as the stop arrives; it is
                // dropped without starting a thread.
                if (!c || stop.stop_requested()) {
                    return;
                }
                // Each connection gets its own thread and owns its socket, so the loop returns to
                // accept at once and a slow client does not hold up the others.
                connections.emplace_back([c = std::move(*c)](std::stop_token connectionStop) mutable {
                    // Wakes a read that waits for a client which never ends its sending. The
                    // callback refers to the socket held by this lambda, which outlives it.
                    std::stop_callback end(connectionStop, [&c] { c.shutdown(); });
                    // Returns only at the end of the client's data, so a client must end its
                    // sending before it waits for the answer, or both sides wait for each other.
                    std::string all = readAll(c);
                    writeAll(c, all);
                });
            }
        });
    }
    int port() const { return listener_.localPort(); }

private:
    Socket listener_;
    std::jthread acceptor_; // after the listener: stopped and joined first
};

// Established TCP connections to PORT on loopback, as the kernel lists them.
int connectionsTo(int port) {
    int n = 0;
    // Both tables are read because an IPv6 socket that carries IPv4 traffic is listed in the
    // second one.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = remote.rfind(':');
            // State 01 is an established connection, and the port is in hexadecimal: 8080 appears
            // as 1F90. Only the remote column is compared, so a loopback connection, listed once
            // for each end, counts once.
            if (state == "01" && colon != std::string::npos &&
                std::stoi(remote.substr(colon + 1), nullptr, 16) == port) {
                ++n;
            }
        }
    }
    return n;
}

// forward against a real sshd as the project's SSH gateway and the Kubernetes double as the cluster.
// The service "127" in namespace "1" makes the remote host "127.1", which the server resolves to the
// loopback address.
class ForwardGateway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fakes::Sshd::available()) {
            GTEST_SKIP() << "sshd cannot run on this machine";
        }
        sshd = std::make_unique<fakes::Sshd>(h.home() / "sshd");
        // With a single domain there is nothing to choose, so most tests need no input.
        e2e::setGateway(h, {"localhost"}, sshd->port());
        e2e::addService(h, "127", "1");
        fs::create_directories(h.home() / ".ssh");
        // The command looks for its private key under this name in the home folder.
        fs::copy_file(sshd->clientKey(), h.home() / ".ssh" / "id_rsa");
        knownHosts({sshd->knownHostsLine("localhost")});
        localPort = freePort();
    }
    // Replaces the whole file; an empty list leaves an empty file, which means no host is known.
    void knownHosts(const std::vector<std::string>& lines) {
        std::ofstream out(h.home() / ".ssh" / "known_hosts");
        for (const auto& l : lines) {
            out << l << "\n";
        }
    }
    // Builds local port, service.namespace and remote port: arg(8080, 80) gives "8080:127.1:80".
    std::string arg(int local, int remote) {
        return std::to_string(local) + ":127.1:" + std::to_string(remote);
    }
    // The input is for the question about the domain, asked when the gateway has more than one.
    std::unique_ptr<e2e::Background> start(const std::vector<std::string>& args,
                                           const std::string& input = "") {
        std::vector<std::string> all{"forward"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<e2e::Background>(h, all, input);
    }

    // Declared first and so destroyed last, after the server whose files are in its home folder.
    e2e::ProjectRig h;
    std::unique_ptr<fakes::Sshd> sshd;
    Echo echo;
    int localPort = 0;
};

TEST_F(ForwardGateway, CarriesSeveralConnectionsAtOnceAndClosesThem) {
    auto fwd = start({arg(localPort, echo.port())});
    ASSERT_TRUE(fwd->waitFor("Listening on localhost:" + std::to_string(localPort))) << fwd->err();
    EXPECT_THAT(fwd->err(), HasSubstr("localhost:" + std::to_string(sshd->port())));
    constexpr int N = 6;
    std::vector<std::future<bool>> clients;
    for (int i = 0; i < N; ++i) {
        // Each client has its own thread, so the transfers overlap instead of running one after
        // another.
        clients.push_back(std::async(std::launch::async, [&, i] {
            auto c = lib::net::dialTcp("127.0.0.1", localPort);
            if (!c) {
                return false;
            }
            // Every client sends different content, 1 MiB of its own letter and then its digit,
            // 1048577 bytes in all, so data that crossed between tunnels would not compare equal.
            std::string data(1 << 20, static_cast<char>('a' + i));
            data += std::to_string(i);
            if (!writeAll(*c, data)) {
                return false;
            }
            // Only the sending half is closed. The command has to pass that end on through SSH, or
            // the echo would never answer.
            c->shutdownWrite();
            return readAll(*c) == data;
        }));
    }
    for (auto& c : clients) {
        // Checked before get, which would block without a limit if a tunnel hung.
        ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(c.get());
    }
    EXPECT_TRUE(fwd->waitFor("Tunneling", N)) << fwd->err();
    // Every SSH connection ends with its local connection.
    EXPECT_TRUE(fakes::eventually([&] { return connectionsTo(sshd->port()) == 0; }))
        << connectionsTo(sshd->port());
    EXPECT_THAT(fwd->err(), ::testing::Not(HasSubstr("level=error")));
}

TEST_F(ForwardGateway, AHostKeyThatIsNotKnownFailsEveryConnection) {
    // Started only for its host key, which differs from that of the server the command connects
    // to.
    fakes::Sshd other(h.home() / "other");
    struct Case {
        std::string name;
        std::vector<std::string> lines;
    };
    // The second case lists the right host and port with the wrong key. The bracketed form is how
    // known_hosts names a host on a port other than 22.
    for (const auto& c : std::vector<Case>{
             {"unknown", {}},
             {"changed", {"[localhost]:" + std::to_string(sshd->port()) + " " + other.hostPublicKey()}},
         }) {
        knownHosts(c.lines);
        int port = freePort();
        auto fwd = start({arg(port, echo.port())});
        // Listening starts even though the host key will be rejected, because the key is checked
        // only when a local connection makes the command dial the server.
        ASSERT_TRUE(fwd->waitFor("Listening on")) << fwd->err();
        auto conn = lib::net::dialTcp("127.0.0.1", port);
        // The dial succeeds since the command's own listener accepts it; the failure shows only in
        // the close that follows.
        ASSERT_TRUE(conn);
        ASSERT_TRUE(writeAll(*conn, "hello"));
        // The connection is closed without data.
        EXPECT_EQ(readAll(*conn), "") << c.name;
        EXPECT_TRUE(fwd->waitFor("Server dial error: ")) << c.name << ": " << fwd->err();
        EXPECT_THAT(fwd->err(), ::testing::Not(HasSubstr("Tunneling")));
    }
}

TEST_F(ForwardGateway, ARefusedTargetClosesTheLocalConnection) {
    // Nothing listens here, so the SSH login works and only the step from the server to the target
    // fails. That is why the message below says "Remote" where the host key test expects "Server".
    int closed = freePort();
    auto fwd = start({arg(localPort, closed)});
    ASSERT_TRUE(fwd->waitFor("Listening on")) << fwd->err();
    auto conn = lib::net::dialTcp("127.0.0.1", localPort);
    ASSERT_TRUE(conn);
    EXPECT_EQ(readAll(*conn), "");
    EXPECT_TRUE(fwd->waitFor("Remote dial error: ")) << fwd->err();
    // The SSH connection was already open when the target refused, and it must not be left behind.
    EXPECT_TRUE(fakes::eventually([&] { return connectionsTo(sshd->port()) == 0; }));
}

TEST_F(ForwardGateway, FailuresThatEndTheCommand) {
    int busyPort = freePort();
    // Held until the test ends, so the port is still taken when its case runs.
    auto busy = lib::net::listenTcp("127.0.0.1", busyPort);
    ASSERT_TRUE(busy);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> messages;
        // Runs just before the command; a case that needs no preparation keeps this empty default.
        std::function<void()> arrange = [] {};
    };
    // The order matters, because the cases share one home folder and a change made by arrange
    // stays for those after it. The key is removed, replaced by garbage, by a locked key and by a
    // folder, and is put back for the port out of range; the cases after that rely on a good key.
    std::vector<Case> cases = {
        {"missing service", {"8080:nosuch.1:80"}, {"Error getting service nosuch in 8080:nosuch.1:80: "}},
        {"port in use", {arg(busyPort, echo.port())}, {"Error getting client "}},
        {"bad second argument",
         {arg(localPort, echo.port()), "1:2"},
         {"forwarding paramters incomplete in 1:2"}},
        {"no key",
         {arg(localPort, echo.port())},
         {"Error Reading Private key", "Generate SSH Key using `ssh-keygen -t rsa`"},
         [&] { fs::remove(h.home() / ".ssh" / "id_rsa"); }},
        {"not a key",
         {arg(localPort, echo.port())},
         {"Error Parsing Private key: " + (h.home() / ".ssh" / "id_rsa").string() + ": not a private key"},
         [&] { std::ofstream(h.home() / ".ssh" / "id_rsa") << "garbage\n"; }},
        {"locked key",
         {arg(localPort, echo.port())},
         {"protected by a pass phrase"},
         [&] {
             // Makes room for the new key, since the garbage of the case before has the same name.
             fs::remove(h.home() / ".ssh" / "id_rsa");
             fakes::makeKey(h.home() / ".ssh", "id_rsa", "rsa", "PEM", "words");
         }},
        {"key is a folder",
         {arg(localPort, echo.port())},
         {"Error Reading Private key", "Generate SSH Key using `ssh-keygen -t rsa`"},
         [&] {
             fs::remove(h.home() / ".ssh" / "id_rsa");
             fs::create_directory(h.home() / ".ssh" / "id_rsa");
         }},
        // The number is not cut to 16 bits: nothing listens on port 4464 instead.
        {"port out of range",
         {"70000:127.1:" + std::to_string(echo.port())},
         {"Listening on localhost:70000", "level=error msg=\"Error getting client \""},
         [&] {
             // The case before left a folder under this name, and a file cannot be copied over it.
             fs::remove_all(h.home() / ".ssh" / "id_rsa");
             fs::copy_file(sshd->clientKey(), h.home() / ".ssh" / "id_rsa");
         }},
        {"two signs", {"+-5:127.1:80"}, {"level=error msg=\"invalid port number in +-5:127.1:80\""}},
        {"no domain",
         {arg(localPort, echo.port())},
         {"no domains present"},
         [&] { e2e::setGateway(h, {}, sshd->port()); }},
        {"bad choice",
         {arg(localPort, echo.port())},
         {"incorrect choice entered"},
         [&] {
             // Two domains make the command ask, and the answer 7 given below matches neither.
             e2e::setGateway(h, {"a.test", "b.test"}, sshd->port());
         }},
    };
    for (const auto& c : cases) {
        c.arrange();
        std::vector<std::string> args{"forward"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // All cases get the same input, though only a gateway with several domains asks for it.
        // The limit turns a command that keeps listening instead of failing into a test failure.
        auto r = h.pelornctl(args, "7\n", std::chrono::seconds(20));
        EXPECT_FALSE(r.timedOut) << c.name;
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        for (const auto& m : c.messages) {
            EXPECT_THAT(r.err, HasSubstr(m)) << c.name;
        }
    }
}

TEST_F(ForwardGateway, TheDomainIsAskedOnceForAllArguments) {
    e2e::setGateway(h, {"localhost", "other.test"}, sshd->port());
    int second = freePort();
    // The input holds one answer for two arguments, so a second question would find no more input.
    // The answer 1 picks the first domain, localhost.
    auto fwd = start({arg(localPort, echo.port()), arg(second, echo.port())}, "1\n");
    // Both lines are awaited before any dial, as the two listeners are separate and one being
    // ready says nothing about the other.
    ASSERT_TRUE(fwd->waitFor("Listening on localhost:" + std::to_string(second))) << fwd->err();
    ASSERT_TRUE(fwd->waitFor("Listening on localhost:" + std::to_string(localPort))) << fwd->err();
    // Expected twice, because the single answer has to apply to both arguments.
    EXPECT_TRUE(fwd->waitFor("level=info msg=\"localhost:" + std::to_string(sshd->port()) + "\"", 2));
    for (int port : {localPort, second}) {
        auto c = lib::net::dialTcp("127.0.0.1", port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(writeAll(*c, "ping"));
        // The echo answers only after the end of the data, so without this the read below would
        // wait for ever.
        c->shutdownWrite();
        EXPECT_EQ(readAll(*c), "ping");
    }
}

// The command in this process: it carries connections until a stop, then ends every tunnel and
// connection it started, open ones included, and returns success.
TEST_F(ForwardGateway, AStopEndsTheCommandCleanly) {
    ::setenv("HOME", h.home().c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("KUBECONFIG", (h.home() / "kubeconfig").c_str(), 1);
    std::stop_source stop;
    // Carries the exit value out of the thread and allows a wait with a time limit, which joining
    // the thread would not.
    std::promise<lib::cli::Exit> ended;
    // The call blocks until the stop, so it needs a thread. Declared after stop and ended, which
    // it uses, so it is joined before they are destroyed.
    std::jthread command([&] {
        ended.set_value(pelornctl::project::runForward({}, {arg(localPort, echo.port())}, stop.get_token()));
    });
    std::optional<lib::net::Socket> open;
    // No log is watched here, so the dial is repeated until the listener is up, and the connection
    // that succeeds is kept in open.
    ASSERT_TRUE(fakes::eventually([&] {
        auto c = lib::net::dialTcp("127.0.0.1", localPort);
        if (c) {
            open = std::move(*c);
        }
        return c.has_value();
    }));
    // The sending half stays open on purpose: the echo keeps waiting and the tunnel is still in
    // use when the stop comes.
    ASSERT_TRUE(writeAll(*open, "held open"));
    // Waits for the SSH connection to exist, since a stop requested earlier might find no tunnel
    // to end.
    ASSERT_TRUE(fakes::eventually([&] { return connectionsTo(sshd->port()) == 1; }));

    stop.request_stop();
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(end.get().code, 0);
    EXPECT_EQ(readAll(*open), ""); // ended by the stop before the echo, which waits for the end
    EXPECT_TRUE(fakes::eventually([&] { return connectionsTo(sshd->port()) == 0; }));
    // The local port must refuse connections again, which shows that the listener is closed too.
    EXPECT_FALSE(lib::net::dialTcp("127.0.0.1", localPort));
}

// The port has to be 2022, not the one configured for the gateway in SetUp. No client connects, so
// the command never dials the named host and it need not exist.
TEST_F(ForwardGateway, TheDomainFlagUsesPort2022) {
    auto fwd = start({"--domain", "gw.example.test", arg(localPort, echo.port())});
    EXPECT_TRUE(fwd->waitFor("level=info msg=\"gw.example.test:2022\"")) << fwd->err();
    EXPECT_TRUE(fwd->waitFor("Listening on localhost:" + std::to_string(localPort))) << fwd->err();
}

} // namespace
