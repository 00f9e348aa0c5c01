// The tunnel client as a user runs it: oskal-run in a network namespace of the test's own (only its
// loopback, so ports 80 and 4040 are free), the tunnel server double on loopback, nginx as the local
// service on port 80 of the "ip" setting, HOME and the settings in a temporary folder.
#pragma once

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/run.h"
#include "fakes/testdir.h"
#include "fakes/tls/test_ca.h"
#include "fakes/tunnel/peers.h"
#include "fakes/tunnel/server.h"
#include "lib/process/run.h"

namespace oskal::client {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool have(const std::string& program) {
    return static_cast<bool>(lib::process::lookPath(program));
}

inline std::string oskalRun() {
    return std::string(PELORN_BINARY_DIR) + "/oskal-run";
}

// Moves this test's process into a network namespace of its own with its loopback up.
inline bool ownNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    return fakes::run({"ip", "link", "set", "lo", "up"}).status == 0;
}

inline const std::string Token = "tok-5ecret-value";

struct ClientRig {
    fakes::TestDir dir;
    fs::path home = dir / "home";
    fs::path config = dir / "oskal.yml";
    std::unique_ptr<fakes::TestCA> ca;
    std::unique_ptr<fakes::tunnel::TunnelServer> server;
    std::optional<lib::process::Child> nginx;

    ClientRig() {
        fs::create_directories(home / ".pelorn" / "config");
        std::ofstream(home / ".pelorn" / "config" / "config.json")
            << R"({"ip": "127.0.0.1", "token": ")" << Token << R"(", "vrelkDomain": "proj"})";
    }
    ~ClientRig() {
        if (nginx) {
            nginx->terminate();
            (void)nginx->wait();
        }
    }

    // What every run of the client is given: the test's home and the double's CA.
    std::map<std::string, std::optional<std::string>> env() const {
        std::map<std::string, std::optional<std::string>> e = {
            {"HOME", home.string()},
            {"USERPROFILE", home.string()},
            {"TESSMOOR_HOME", (dir / "tessmoor").string()},
            {"KUBECONFIG", (dir / "kubeconfig").string()},
            {"PELORNCTL_TUNNEL_DOMAIN", "live.test"},
            {"PELORNCTL_UPDATE_URL", "https://127.0.0.1:1"},
            {"http_proxy", std::nullopt},
            {"https_proxy", std::nullopt}};
        if (ca) {
            e["PELORNCTL_CA_FILE"] = ca->caFile().string();
        }
        return e;
    }

    // The tunnel server double and the client's configuration file naming it.
    void startServer(fakes::tunnel::ServerOptions options = {}) {
        ca = std::make_unique<fakes::TestCA>(dir / "ca");
        options.token = options.token.empty() ? Token : options.token;
        server = std::make_unique<fakes::tunnel::TunnelServer>(*ca, std::move(options));
        std::ofstream(config) << "server_addr: " << server->address() << "\ninspect_addr: 127.0.0.1:4040\n";
    }

    // nginx on 127.0.0.1:80: "hello" at /, 404 at /missing.
    bool startNginx() {
        const fs::path conf = dir / "nginx.conf";
        std::ofstream(conf) << fakes::tunnel::nginxConfig(dir.path(), 80,
                                                          "    location / { return 200 \"hello\\n\"; }\n"
                                                          "    location /missing { return 404; }\n");
        lib::process::Command c;
        c.program = "nginx";
        c.args = {"-c", conf.string(), "-p", dir.path().string()};
        c.stdoutMode = lib::process::Output::Null;
        c.stderrMode = lib::process::Output::Null;
        auto child = lib::process::Child::start(c);
        if (!child) {
            return false;
        }
        nginx.emplace(std::move(*child));
        return fakes::tunnel::waitForPort(80);
    }

    // A request through the public side of the console tunnel, by curl.
    fakes::RunResult publicGet(const std::string& path, const std::vector<std::string>& extra = {}) {
        auto addr = server->publicAddress("http://console.proj.live.test");
        if (!addr) {
            return {};
        }
        std::vector<std::string> argv = {"curl", "-sS", "--max-time",
                                         "10",   "-H",  "Host: console.proj.live.test"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("http://" + *addr + path);
        fakes::RunOptions o;
        o.env = env();
        o.timeout = 20s;
        return fakes::run(argv, o);
    }
};

} // namespace oskal::client
