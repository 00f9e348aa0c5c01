// The tunnel client between real programs: curl as the public client, nginx, python's HTTP servers and
// websockets, and openssl as local services, tinyproxy (behind socat's TLS for https) as the proxy to
// the tunnel server double.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "fakes/run.h"
#include "fakes/tunnel/model_fixture.h"
#include "fakes/tunnel/peers.h"
#include "lib/net/tcp.h"
#include "lib/process/run.h"

namespace oskal::client {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

using fakes::tunnel::freePort;
using fakes::tunnel::waitForPort;

bool have(const std::string& program) {
    return static_cast<bool>(lib::process::lookPath(program));
}

// A program kept running for one test; ended when the test ends.
struct PeerProcess {
    std::optional<lib::process::Child> child;
    ~PeerProcess() {
        if (child) {
            child->terminate();
            (void)child->wait();
        }
    }
};
using Peer = std::unique_ptr<PeerProcess>;

lib::process::Command command(std::string program, std::vector<std::string> args) {
    lib::process::Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

fakes::RunOptions runOptions(std::string input = {}) {
    fakes::RunOptions o;
    o.env = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}};
    o.input = std::move(input);
    o.timeout = std::chrono::milliseconds(40000);
    return o;
}

std::string sha256File(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string data = s.str();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    for (unsigned char c : digest) {
        hex += fmt::format("{:02x}", c);
    }
    return hex;
}

const char* pythonEcho = R"PY(
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "") == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

class PeersTest : public ModelTest {
protected:
    void SetUp() override {
        ::unsetenv("http_proxy");
        ::setenv("HOME", dir.path().c_str(), 1);
    }

    fakes::RunResult curl(std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "30"};
        argv.insert(argv.end(), args.begin(), args.end());
        return fakes::run(argv, runOptions());
    }

    Peer startPeer(lib::process::Command c, int port) {
        Peer p = std::make_unique<PeerProcess>();
        c.stdoutMode = lib::process::Output::Null;
        c.stderrMode = lib::process::Output::Null;
        auto child = lib::process::Child::start(c);
        EXPECT_TRUE(child) << (child ? "" : child.error().message());
        if (child) {
            p->child.emplace(std::move(*child));
        }
        EXPECT_TRUE(waitForPort(port));
        return p;
    }
};

TEST_F(PeersTest, PythonFileServerThroughAnHttpTunnel) {
    const fs::path root = dir.path() / "www";
    fs::create_directories(root);
    {
        std::ofstream big(root / "big.bin", std::ios::binary);
        std::string block(1024, '\0');
        for (int i = 0; i < 1024; ++i) {
            for (std::size_t j = 0; j < block.size(); ++j) {
                block[j] = static_cast<char>((i * 31 + static_cast<int>(j)) & 0xff);
            }
            big << block;
        }
    }
    const int port = freePort();
    Peer py = startPeer(command("/usr/bin/python3", {"-m", "http.server", std::to_string(port), "--bind",
                                                     "127.0.0.1", "--directory", root.string()}),
                        port);
    const std::string pub = tunnelTo("http", "127.0.0.1:" + std::to_string(port));
    auto get =
        curl({"-o", (dir.path() / "got.bin").string(), "-w", "%{http_code}", "http://" + pub + "/big.bin"});
    EXPECT_EQ(get.out, "200") << get.err;
    EXPECT_EQ(sha256File(dir.path() / "got.bin"), sha256File(root / "big.bin"));
    auto head = curl({"-I", "http://" + pub + "/big.bin"});
    EXPECT_THAT(head.out, HasSubstr("Content-Length: 1048576"));
    auto missing = curl({"-o", "/dev/null", "-w", "%{http_code}", "http://" + pub + "/nope"});
    EXPECT_EQ(missing.out, "404") << missing.err;
}

TEST_F(PeersTest, UploadsPostChunkedAndContinue) {
    const int port = freePort();
    Peer py = startPeer(command("/usr/bin/python3", {"-c", pythonEcho, std::to_string(port)}), port);
    const std::string pub = tunnelTo("http", "127.0.0.1:" + std::to_string(port));
    auto listener = model->http()->Txns.reg();
    std::vector<proto::TxnEvent> events;
    std::mutex m;
    std::jthread collect([&] {
        while (auto e = listener->recv()) {
            std::lock_guard lock(m);
            events.push_back(*e);
        }
    });
    EXPECT_EQ(curl({"--data-binary", "plain=1", "http://" + pub + "/p"}).out, "plain=1");
    EXPECT_EQ(
        curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "chunky", "http://" + pub + "/c"}).out,
        "chunky");
    const std::string large(300000, 'q'); // curl asks with Expect: 100-continue for a large body
    std::ofstream(dir.path() / "large.txt") << large;
    auto cont =
        curl({"-H", "Expect: 100-continue", "--data-binary", "@" + (dir.path() / "large.txt").string(), "-w",
              "|%{http_code}", "http://" + pub + "/l"});
    EXPECT_TRUE(cont.out == large + "|200") << cont.err << cont.out.size();
    ASSERT_TRUE(fakes::eventually([&] {
        std::lock_guard lock(m);
        return events.size() >= 6;
    }));
    model->http()->Txns.unreg(listener);
    collect.join();
    std::map<std::string, std::string> bodies;
    for (const auto& e : events) {
        if (e.stage == proto::Stage::Complete) {
            const auto d = e.txn->copy();
            bodies[d.Req.Target] = d.Req.BodyBytes;
            EXPECT_EQ(d.Resp->BodyBytes, d.Req.BodyBytes);
        }
    }
    EXPECT_EQ(bodies["/p"], "plain=1");
    EXPECT_EQ(bodies["/c"], "chunky");
    EXPECT_EQ(bodies["/l"], large);
}

TEST_F(PeersTest, NginxStatusesOverHttpAndHttps) {
    if (!have("nginx")) {
        GTEST_SKIP() << "nginx is not installed";
    }
    const int port = freePort();
    const fs::path conf = dir.path() / "nginx.conf";
    std::ofstream(conf) << fakes::tunnel::nginxConfig(
        dir.path(), port,
        "    location /moved { return 302 /target; }\n"
        "    location /missing { return 404; }\n"
        "    location /broken { return 500; }\n"
        "    location / { return 200 \"hello from nginx\"; }\n");
    Peer nginx = startPeer(command("nginx", {"-c", conf.string(), "-p", dir.path().string()}), port);
    const std::string local = "127.0.0.1:" + std::to_string(port);
    const std::string pub = tunnelTo("http", local, [&](Configuration& c) {
        c.Tunnels.front().second.Protocols.emplace_back("https", local);
    });
    struct Case {
        std::string path, code;
    };
    for (const auto& c :
         std::vector<Case>{{"/moved", "302"}, {"/missing", "404"}, {"/broken", "500"}, {"/", "200"}}) {
        EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "http://" + pub + c.path}).out, c.code)
            << c.path;
    }
    auto tlsPub = server->publicAddress("https://svc.proj.live.test");
    ASSERT_TRUE(tlsPub);
    auto viaTls = curl({"--cacert", ca.caFile().string(),
                        "https://localhost:" + tlsPub->substr(tlsPub->rfind(':') + 1) + "/"});
    EXPECT_EQ(viaTls.out, "hello from nginx") << viaTls.err;
}

TEST_F(PeersTest, LocalServiceDownGives502ToCurl) {
    const std::string pub = tunnelTo("http", "127.0.0.1:" + std::to_string(freePort()));
    auto r = curl({"-i", "http://" + pub + "/"});
    EXPECT_THAT(r.out, HasSubstr("502 Bad Gateway"));
    EXPECT_THAT(r.out, HasSubstr("Unable to initiate connection to"));
}

TEST_F(PeersTest, WebsocketUpgradeFlowsThrough) {
    if (fakes::run({"/usr/bin/python3", "-c", "import websockets"}).status != 0) {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    const int port = freePort();
    const std::string serverScript =
        fmt::format("import asyncio, websockets\n"
                    "async def echo(ws, *args):\n    async for m in ws:\n        await ws.send('echo:' + m)\n"
                    "async def main():\n    async with websockets.serve(echo, '127.0.0.1', {}):\n        "
                    "await asyncio.Future()\n"
                    "asyncio.run(main())\n",
                    port);
    Peer ws = startPeer(command("/usr/bin/python3", {"-c", serverScript}), port);
    const std::string pub = tunnelTo("http", "127.0.0.1:" + std::to_string(port));
    auto listener = model->http()->Txns.reg();
    std::atomic<int> seen{0};
    std::jthread collect([&] {
        while (listener->recv()) {
            ++seen;
        }
    });
    const std::string clientScript = fmt::format(
        "import asyncio, websockets\n"
        "async def main():\n    async with websockets.connect('ws://{}/chat') as ws:\n"
        "        await ws.send('hi')\n        print(await ws.recv())\n        await ws.send('again')\n"
        "        print(await ws.recv())\nasyncio.run(main())\n",
        pub);
    auto r = fakes::run({"/usr/bin/python3", "-c", clientScript});
    EXPECT_EQ(r.out, "echo:hi\necho:again\n") << r.err;
    EXPECT_TRUE(fakes::eventually([&] { return seen.load() == 2; }));
    model->http()->Txns.unreg(listener);
}

TEST_F(PeersTest, OpensslHandshakeThroughATcpTunnel) {
    const auto good = ca.issueServer("local-tls");
    fakes::TestDir otherDir;
    fakes::TestCA other(otherDir.path(), "unrelated CA");
    const auto foreign = other.issueServer("foreign");
    const int port = freePort();
    struct Case {
        fakes::KeyPair pair;
        std::string name;
        bool ok;
    };
    const std::vector<Case> cases{
        {good, "localhost", true}, {foreign, "localhost", false}, {good, "wrong.test", false}};
    const std::string pub = tunnelTo("tcp", "127.0.0.1:" + std::to_string(port));
    for (const auto& c : cases) {
        Peer s = startPeer(
            command("openssl", {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                c.pair.certFile.string(), "-key", c.pair.keyFile.string()}),
            port);
        auto r = fakes::run({"/usr/bin/openssl", "s_client", "-connect", pub, "-CAfile", ca.caFile().string(),
                             "-verify_return_error", "-verify_hostname", c.name, "-brief"},
                            runOptions("Q\n"));
        EXPECT_EQ(r.status == 0 && r.err.find("Verification: OK") != std::string::npos, c.ok)
            << c.name << ": " << r.err;
    }
}

class ProxyPeersTest : public PeersTest {
protected:
    // tinyproxy on a free port with the extra configuration lines; its port.
    int tinyproxy(const std::string& extra) {
        const int port = freePort();
        const fs::path conf = dir.path() / ("tinyproxy-" + std::to_string(port) + ".conf");
        std::ofstream(conf) << fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                           "LogLevel Critical\n{}\n",
                                           port, extra);
        peers.push_back(startPeer(command("tinyproxy", {"-d", "-c", conf.string()}), port));
        return port;
    }
    void viaProxy(const std::string& proxyUrl) {
        start({}, [&](Configuration& c) { c.HttpProxy = proxyUrl; });
    }
    std::vector<Peer> peers;
};

TEST_F(ProxyPeersTest, TinyproxyPlainAndWithBasicAuth) {
    if (!have("tinyproxy")) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    const int open = tinyproxy("");
    viaProxy("http://127.0.0.1:" + std::to_string(open));
    EXPECT_TRUE(online());
    TearDown();
    const int guarded = tinyproxy("BasicAuth pel pass-word");
    viaProxy("http://pel:pass%2Dword@127.0.0.1:" + std::to_string(guarded));
    EXPECT_TRUE(online());
}

TEST_F(ProxyPeersTest, TinyproxyDeniedPortIsAnError) {
    if (!have("tinyproxy")) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    const int port = tinyproxy("ConnectPort 443");
    server = std::make_unique<fakes::tunnel::TunnelServer>(ca);
    auto tls = tlsFor(config(server->address()), ca.caFile().string());
    ASSERT_TRUE(tls);
    auto c = conn::DialHttpProxy("http://127.0.0.1:" + std::to_string(port), server->address(), "ctl", *tls);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().message(), ::testing::StartsWith("Non-200 response from proxy server: 403 "));
}

TEST_F(ProxyPeersTest, HttpsProxyThroughSocat) {
    if (!have("tinyproxy") || !have("socat")) {
        GTEST_SKIP() << "tinyproxy or socat is not installed";
    }
    const int inner = tinyproxy("");
    const int port = freePort();
    const auto pair = ca.issueServer("socat");
    peers.push_back(startPeer(
        command("socat",
                {fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,verify=0,cert={},key={}", port,
                             pair.certFile.string(), pair.keyFile.string()),
                 fmt::format("TCP:127.0.0.1:{}", inner)}),
        port));
    ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1); // the host's roots, as the proxy's are checked
    viaProxy("https://localhost:" + std::to_string(port));
    EXPECT_TRUE(online());
    ::unsetenv("SSL_CERT_FILE");
}

} // namespace
} // namespace oskal::client
