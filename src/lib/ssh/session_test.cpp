/*
 * Tests the SSH client end to end against sshd processes started on this machine. The fixture
 * starts one server per test, lists its host key in a known-hosts file and builds a working
 * configuration, which the tests then change in one respect to reach a given success or error. The
 * later tests cover resources and stops: one counts the process's descriptors around repeated
 * connections, and others run connect in a second thread through Attempt, so that a stop or time
 * limit can end it at a chosen step.
 */
#include "lib/ssh/session.h"

#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/sshd/sshd.h"
#include "fakes/testdir.h"
#include "lib/net/tcp.h"

namespace lib::ssh {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SshSession : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so no test sees the null sshd_.
        if (!fakes::Sshd::available()) {
            GTEST_SKIP() << "sshd cannot run on this machine";
        }
        sshd_ = std::make_unique<fakes::Sshd>(dir_.path());
        knownHosts_ = dir_ / "known_hosts";
        writeKnownHosts({sshd_->knownHostsLine("127.0.0.1")});
    }

    // Replaces the whole file, as opening the stream truncates it. The stream closes on return, so
    // the lines are on disk before the next connect reads them.
    void writeKnownHosts(const std::vector<std::string>& lines) {
        std::ofstream out(knownHosts_);
        for (const auto& l : lines) {
            out << l << "\n";
        }
    }

    ClientConfig config() {
        ClientConfig c;
        c.user = sshd_->user();
        auto key = PrivateKey::fromFile(sshd_->clientKey());
        EXPECT_THAT(key, fakes::IsOk());
        c.keys.push_back(*key);
        c.hostKey = HostKeyCheck::knownHosts(knownHosts_);
        return c;
    }

    errors::Result<Session> connect(const ClientConfig& c, const std::string& host = "127.0.0.1") {
        return Session::connect(host, sshd_->port(), c);
    }

    // The server was given this directory's path, so the directory is declared first and outlives
    // it.
    fakes::TestDir dir_;
    std::unique_ptr<fakes::Sshd> sshd_;
    std::filesystem::path knownHosts_;
};

TEST_F(SshSession, RunsACommandWithInputAndReturnsOutputsAndStatus) {
    auto s = connect(config());
    ASSERT_THAT(s, fakes::IsOk());
    // cat ends only when its input ends, so this also shows that the end of data reaches the
    // command. The input has no final newline and must come back without one.
    auto r = s->run("cat; echo oops >&2; exit 3", "hello\nworld");
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->out, "hello\nworld");
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_EQ(r->exitStatus, 3);
    EXPECT_EQ(r->status().error().message(), "Process exited with status 3");

    // Several commands, one after the other, on one connection.
    r = s->run("echo second");
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->out, "second\n");
    EXPECT_TRUE(r->status());
}

TEST_F(SshSession, CarriesLargeInputAndOutputBothWaysAtOnce) {
    auto s = connect(config());
    ASSERT_THAT(s, fakes::IsOk());
    std::string input;
    for (int i = 0; i < 8 << 20; ++i) {
        // A changing pattern, so that misplaced bytes show: it starts with 0, 16, 32, 49. The
        // largest product, 8388607 * 131 = 1098907517, still fits in an int.
        input.push_back(static_cast<char>((i * 131) >> 3));
    }
    auto r = s->run("cat", input);
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->out.size(), input.size());
    // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print both strings of 8 MiB.
    EXPECT_TRUE(r->out == input);

    // Output that outgrows every window while nothing is written.
    r = s->run("head -c 5000000 /dev/zero; head -c 300000 /dev/zero >&2");
    ASSERT_THAT(r, fakes::IsOk());
    EXPECT_EQ(r->out.size(), 5000000u);
    EXPECT_EQ(r->err.size(), 300000u);

    // A command that ends without reading its input.
    r = s->run("exit 0", std::string(4 << 20, 'x'));
    ASSERT_THAT(r, fakes::IsOk());
    // The unsent rest of the 4 MiB input is no error: the remote end closing the channel ends the
    // transfer.
    EXPECT_EQ(r->exitStatus, 0);
}

TEST_F(SshSession, AuthenticatesWithEveryKeyFormat) {
    struct Case {
        std::string type;
        std::string format;
    };
    for (const auto& c :
         std::vector<Case>{{"rsa", ""}, {"rsa", "PKCS8"}, {"ed25519", ""}, {"ecdsa", "PEM"}}) {
        // Type and format both go into the file name, so the two RSA cases get separate files,
        // "user_rsa" and "user_rsaPKCS8".
        auto file = fakes::makeKey(dir_.path(), "user_" + c.type + c.format, c.type, c.format);
        sshd_->authorize(file.string() + ".pub");
        auto key = PrivateKey::fromFile(file);
        ASSERT_THAT(key, fakes::IsOk());
        ClientConfig cfg = config();
        // Replaces the fixture's key, which the server accepts as well and which would hide a
        // failure of the new one.
        cfg.keys = {*key};
        auto s = connect(cfg);
        ASSERT_THAT(s, fakes::IsOk()) << c.type << " " << c.format;
        auto r = s->run("echo in");
        ASSERT_THAT(r, fakes::IsOk());
        EXPECT_EQ(r->out, "in\n");
    }
}

TEST_F(SshSession, OffersKeysInOrderUntilOneIsAccepted) {
    auto stranger = fakes::makeKey(dir_.path(), "stranger");
    ClientConfig cfg = config();
    auto strangerKey = PrivateKey::fromFile(stranger);
    ASSERT_TRUE(strangerKey);
    // The unknown key goes first, so the connection succeeds only if a refusal leads on to the
    // next key.
    cfg.keys.insert(cfg.keys.begin(), *strangerKey);
    EXPECT_TRUE(connect(cfg));

    cfg.keys = {*strangerKey};
    auto s = connect(cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "ssh: unable to authenticate as pelorn: the server accepted no key (" +
                                       stranger.string() + ")");
    cfg.keys.clear();
    // Without keys the client tries the "none" method, which this server refuses.
    s = connect(cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "ssh: unable to authenticate as pelorn: no key to offer");
}

TEST_F(SshSession, ChecksTheHostKeyAgainstKnownHosts) {
    // Never connected to; it supplies a host key and known-hosts lines that do not belong to the
    // server under test.
    fakes::Sshd other(dir_ / "other-host", {});
    std::string otherKey = other.hostPublicKey();
    std::string port = std::to_string(sshd_->port());
    auto rsaLine = [&] {
        auto k = fakes::makeKey(dir_.path(), "rsa_host", "rsa", "");
        std::ifstream in(k.string() + ".pub");
        std::string line;
        std::getline(in, line);
        return "[127.0.0.1]:" + port + " " + line;
    };
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::string host;
        std::string error; // empty: the connection succeeds
    };
    std::vector<Case> cases = {
        {"plain entry", {sshd_->knownHostsLine("127.0.0.1")}, "127.0.0.1", ""},
        {"hashed entry", {sshd_->knownHostsLine("127.0.0.1", "ed25519", true)}, "127.0.0.1", ""},
        {"entry by name", {sshd_->knownHostsLine("localhost")}, "localhost", ""},
        {"among others", {"[127.0.0.1]:1 " + otherKey, sshd_->knownHostsLine("127.0.0.1")}, "127.0.0.1", ""},
        {"unknown host",
         {"[127.0.0.1]:1 " + otherKey},
         "127.0.0.1",
         "ssh: handshake failed: knownhosts: key is unknown: [127.0.0.1]:" + port + " is not listed in " +
             knownHosts_.string()},
        {"other port only",
         {"127.0.0.1 " + sshd_->hostPublicKey()},
         "127.0.0.1",
         "ssh: handshake failed: knownhosts: key is unknown"},
        {"changed key",
         {"[127.0.0.1]:" + port + " " + otherKey},
         "127.0.0.1",
         "ssh: handshake failed: knownhosts: key mismatch: the host key of [127.0.0.1]:" + port +
             " differs from the one in " + knownHosts_.string()},
        {"another server's hashed entry",
         {other.knownHostsLine("127.0.0.1", "ed25519", true)},
         "127.0.0.1",
         "ssh: handshake failed: knownhosts: key is unknown"},
        {"key of another type",
         {rsaLine()},
         "127.0.0.1",
         "ssh: handshake failed: knownhosts: key mismatch: "},
    };
    for (const auto& c : cases) {
        writeKnownHosts(c.lines);
        auto s = connect(config(), c.host);
        if (c.error.empty()) {
            EXPECT_THAT(s, fakes::IsOk()) << c.name;
        } else {
            ASSERT_FALSE(s) << c.name;
            EXPECT_THAT(s.error().message(), StartsWith(c.error)) << c.name;
        }
    }

    // With the file gone, the client's own existence test answers before libssh's lookup does.
    std::filesystem::remove(knownHosts_);
    auto s = connect(config());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "ssh: handshake failed: knownhosts: key is unknown: the file " +
                                       knownHosts_.string() + " does not exist");

    ClientConfig any = config();
    // The known-hosts file is still missing here, so success shows that the check is really
    // skipped.
    any.hostKey = HostKeyCheck::acceptAny();
    EXPECT_TRUE(connect(any));
}

TEST_F(SshSession, ReportsPeersThatAreNotThere) {
    auto closed = net::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(closed);
    // Port 0 made the system pick a free port; closing the listener leaves a number that refuses
    // connections.
    int port = closed->localPort();
    closed->close();
    auto s = Session::connect("127.0.0.1", port, config());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");

    // A peer that takes the connection and never speaks.
    auto silent = net::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(silent);
    ClientConfig cfg = config();
    // The system completes the TCP connect from the listener's queue although nothing accepts it,
    // so the dial succeeds and it is the handshake's limit of 300 ms that ends the attempt.
    cfg.timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    s = Session::connect("127.0.0.1", silent->localPort(), cfg);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith("ssh: handshake failed: "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SshSession, SessionsRunInParallelThreads) {
    constexpr size_t N = 8;
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed; the strings are read after the joins.
    std::vector<std::string> outputs(N);
    std::vector<std::thread> threads;
    ClientConfig cfg = config();
    for (size_t i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            auto s = connect(cfg);
            if (!s) {
                // An error text is stored as the output, so the comparison in the main thread
                // fails and shows it.
                outputs[i] = s.error().message();
                return;
            }
            auto r = s->run("cat", std::string(100000, static_cast<char>('a' + i)));
            outputs[i] = r ? r->out : r.error().message();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < N; ++i) {
        EXPECT_EQ(outputs[i], std::string(100000, static_cast<char>('a' + i)));
    }
}

TEST_F(SshSession, OpensAnInteractiveShellOnATerminal) {
    auto s = connect(config());
    ASSERT_THAT(s, fakes::IsOk());
    auto shell = s->shell(Pty{"xterm", 100, 30});
    ASSERT_THAT(shell, fakes::IsOk());
    std::string out;
    // The script ends the shell itself; its status 4 is checked below.
    TextSource in("echo \"term=$TERM size=$(stty size)\"; exit 4\n");
    StringSink sink(out);
    ASSERT_TRUE(shell->transfer(in, sink));
    // stty prints rows before columns, so 100 columns and 30 rows read "30 100". The terminal
    // turns the newline into "\r\n". It may also echo the typed line, but that holds "$TERM"
    // unexpanded and cannot match.
    EXPECT_THAT(out, HasSubstr("term=xterm size=30 100\r\n"));
    EXPECT_EQ(shell->exitStatus(), 4);
}

} // namespace
} // namespace lib::ssh

namespace lib::ssh {
namespace {

std::size_t openDescriptors() {
    // The iterator holds a descriptor of its own while it runs; it is in every count alike, so
    // comparing two counts stays exact.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

TEST_F(SshSession, ClosesWhatItOpens) {
    ClientConfig good = config();
    ClientConfig unknownHost = config();
    unknownHost.hostKey = HostKeyCheck::knownHosts(dir_ / "empty_known_hosts");
    std::ofstream(dir_ / "empty_known_hosts") << "";
    ClientConfig limited = config();
    limited.timeout = std::chrono::milliseconds(100);
    // libssh closes its descriptor itself when the peer hangs up, and keeps it when the time runs out.
    auto silent = net::listenTcp("127.0.0.1", 0);
    auto hangsUp = net::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(silent && hangsUp);
    // Each accepted socket is a temporary that is destroyed at once, which hangs up on the client.
    // Five accepts match the five rounds below. If an assertion leaves the test early, the
    // jthread's destructor requests a stop, and shutting the listener down frees the thread from
    // its accept.
    std::jthread hangUp([&](std::stop_token stop) {
        std::stop_callback onStop(stop, [&] { hangsUp->shutdown(); });
        for (int i = 0; i < 5 && net::acceptTcp(*hangsUp); ++i) {
        }
    });
    // Counted once both listeners are open, since they stay open until after the second count.
    std::size_t before = openDescriptors();
    for (int i = 0; i < 5; ++i) {
        auto s = connect(good);
        ASSERT_THAT(s, fakes::IsOk());
        auto channel = s->openDirectTcpip("127.0.0.1", sshd_->port(), "127.0.0.1", 1);
        ASSERT_THAT(channel, fakes::IsOk());
        EXPECT_TRUE(s->run("true"));
        EXPECT_FALSE(connect(unknownHost));
        EXPECT_FALSE(Session::connect("127.0.0.1", hangsUp->localPort(), limited));
        EXPECT_FALSE(Session::connect("127.0.0.1", silent->localPort(), limited));
    }
    // Waits until the thread has closed its last accepted socket, which belongs to this process
    // and would be counted.
    hangUp.join();
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
} // namespace lib::ssh

namespace lib::ssh {
namespace {

// Runs Session::connect on a thread of its own, so a test can stop it from outside.
class Attempt {
public:
    Attempt(std::string host, int port, ClientConfig config, std::stop_token stop) {
        // The lambda takes no token from the jthread, so only the STOP passed in can end the
        // attempt early, not the jthread's own stop request.
        thread_ = std::jthread([this, host = std::move(host), port, config = std::move(config), stop] {
            result_.set_value(Session::connect(host, port, config, stop));
        });
    }
    // The attempt's result, or nothing when it has not ended within a generous bound.
    std::optional<errors::Result<Session>> result() {
        // Can be called once per attempt, as a promise gives out its future only once. After a
        // timeout the Attempt's destructor still joins the thread, so the test goes on only when
        // connect has returned.
        auto f = result_.get_future();
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            return std::nullopt;
        }
        return f.get();
    }

private:
    // Declared before the thread, so it is destroyed after the join and the thread can still set
    // it.
    std::promise<errors::Result<Session>> result_;
    std::jthread thread_;
};

// A server whose key check waits: it marks HELD_MARK, then takes long before answering.
fakes::SshdOptions heldAuthentication(const std::filesystem::path& heldMark) {
    fakes::SshdOptions o;
    // The mark tells the test that the server has reached the key check; the sleep then keeps the
    // client waiting inside authentication.
    o.extraConfig = {"AuthorizedKeysCommand /bin/sh -c \"touch " + heldMark.string() + "; exec sleep 20\"",
                     "AuthorizedKeysCommandUser root"};
    return o;
}

// BASE with a key that no authorised-keys file lists, so a server asks its key command; any host key.
ClientConfig offeringAnUnlistedKey(ClientConfig base, const std::filesystem::path& dir) {
    auto key = PrivateKey::fromFile(fakes::makeKey(dir, "unlisted"));
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; hence
    // the test of key below.
    EXPECT_THAT(key, fakes::IsOk());
    if (key) {
        base.keys = {*key};
    }
    base.hostKey = HostKeyCheck::acceptAny();
    return base;
}

TEST_F(SshSession, AStopEndsTheConnectionAttemptAtEveryStep) {
    auto silent = net::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(silent);
    auto heldMark = dir_ / "held";
    fakes::Sshd held(dir_ / "held-sshd", heldAuthentication(heldMark));
    ClientConfig offersStranger = offeringAnUnlistedKey(config(), dir_.path());

    // Outlives the lambda that fills it, so the peer stays connected and silent; closing it would
    // end the attempt without a stop.
    std::optional<net::Socket> accepted;
    struct Case {
        std::string step;
        int port;
        // Returns once the attempt has reached its step.
        std::function<void()> reach;
    };
    std::vector<Case> cases = {
        {"before the dial", sshd_->port(), [] {}},
        {"key exchange with a peer that never speaks", silent->localPort(),
         [&] {
             auto c = net::acceptTcp(*silent);
             ASSERT_THAT(c, fakes::IsOk());
             accepted = std::move(*c);
             // Read one byte at a time up to the newline; a failed receive or the end of the
             // stream also ends the loop.
             std::string banner;
             char ch = 0;
             // The client's version line comes first; the client then waits for the server's.
             while (banner.find('\n') == std::string::npos &&
                    accepted->receive(std::as_writable_bytes(std::span(&ch, 1)))
                            .value_or(net::Transfer{})
                            .count == 1) {
                 banner.push_back(ch);
             }
             EXPECT_THAT(banner, StartsWith("SSH-2.0-"));
         }},
        {"authentication that the server holds", held.port(),
         [&] {
             EXPECT_TRUE(fakes::eventually([&] { return std::filesystem::exists(heldMark); },
                                           std::chrono::seconds(10)));
         }},
    };
    for (const auto& c : cases) {
        std::stop_source stop;
        // Requested before the thread starts, so connect returns at its first check without
        // dialling. The second request below then has no effect.
        if (c.step == "before the dial") {
            stop.request_stop();
        }
        Attempt attempt("127.0.0.1", c.port, offersStranger, stop.get_token());
        c.reach();
        stop.request_stop();
        auto result = attempt.result();
        // Three outcomes are told apart: an empty optional means the attempt hung, a session means
        // the stop was lost, and an error must be of the stop's kind.
        ASSERT_TRUE(result) << c.step << ": the attempt did not end";
        ASSERT_FALSE(*result) << c.step;
        EXPECT_TRUE(result->error().is(StoppedError)) << c.step << ": " << result->error().message();
        EXPECT_EQ(result->error().message(), "ssh: stopped") << c.step;
    }
}

TEST_F(SshSession, AHeldAuthenticationEndsAtTheTimeLimit) {
    auto heldMark = dir_ / "held";
    fakes::Sshd held(dir_ / "held-sshd", heldAuthentication(heldMark));
    ClientConfig cfg = offeringAnUnlistedKey(config(), dir_.path());
    // The limit starts anew for each step, so the dial and the handshake finish within their own
    // 500 ms and only authentication runs out.
    cfg.timeout = std::chrono::milliseconds(500);
    Attempt attempt("127.0.0.1", held.port(), cfg, {});
    auto result = attempt.result();
    ASSERT_TRUE(result) << "the attempt did not end";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "ssh: authentication as pelorn: timed out");
}

// A stop may come while libssh is between two waits (signing, writing, reading a packet): whenever it
// comes, the attempt ends, with the stop or, when it came too late, connected.
TEST_F(SshSession, AStopAtAnyMomentEndsTheAttempt) {
    ClientConfig cfg = config();
    // The stops are spread over the time one whole attempt takes here.
    auto start = std::chrono::steady_clock::now();
    ASSERT_THAT(connect(cfg), fakes::IsOk());
    auto whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    constexpr int Stops = 100;
    for (int i = 0; i <= Stops; ++i) {
        // Spreads 101 stops from 0 to the whole duration: with 200 ms, i = 25 waits 50 ms.
        // Multiplying before dividing keeps the microseconds that whole / Stops would drop.
        auto after = whole * i / Stops;
        std::stop_source stop;
        Attempt attempt("127.0.0.1", sshd_->port(), cfg, stop.get_token());
        std::this_thread::sleep_for(after);
        stop.request_stop();
        auto result = attempt.result();
        ASSERT_TRUE(result) << "a stop after " << after.count() << "us: the attempt did not end";
        // A late stop may find the attempt connected, which is fine. An error of another kind
        // would mean that the shut-down socket was reported as a lost connection.
        if (!*result) {
            EXPECT_TRUE(result->error().is(StoppedError)) << result->error().message();
        }
    }
}

} // namespace
} // namespace lib::ssh
