// A real container engine for tests: Debian's dockerd, started as root in a private mount namespace
// with its own data and exec roots in the test's folder and tmpfs over /etc/docker and /run, so it
// writes nothing of the machine's; no iptables rules, no bridge, the vfs storage driver. It listens
// with TLS on one address and checks client certificates against the CA it is given.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lib::process {
class Child;
}

namespace fakes {

struct DockerdOptions {
    std::filesystem::path dir; // the test's folder for the engine's roots and log
    std::string address;       // where it listens
    int port = 2376;
    std::filesystem::path caFile;
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    // More daemon flags ("--label", "provider=virtualbox", ...).
    std::vector<std::string> extraArgs;
};

class Dockerd {
public:
    static constexpr const char* Program = "/usr/sbin/dockerd";
    static constexpr const char* Client = "/usr/bin/docker";

    // Why no engine can run here (not root, dockerd or unshare missing), or nothing.
    static std::optional<std::string> unavailable();

    // Starts the engine and waits until it listens. Whether it did: failure().
    explicit Dockerd(DockerdOptions options);
    ~Dockerd();
    Dockerd(const Dockerd&) = delete;
    Dockerd& operator=(const Dockerd&) = delete;

    // Why the engine did not come up (with the end of its log), or nothing when it listens.
    const std::optional<std::string>& failure() const { return failure_; }
    std::string log() const;
    // Ends the engine and everything it started.
    void stop();

private:
    DockerdOptions options_;
    std::unique_ptr<lib::process::Child> child_;
    std::optional<std::string> failure_;
};

} // namespace fakes
