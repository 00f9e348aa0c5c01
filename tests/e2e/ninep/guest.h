// Running the Linux kernel's 9P client against a server of the test's: a network namespace of the test's
// own with a tap device, servers started inside it, and a user-mode Linux guest that boots on the host's
// files (read-only), runs a script of file operations with the init program and powers off.
#pragma once

#include "lib/process/run.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ninep::uml {

inline constexpr const char* kHostIp = "10.199.0.1";
inline constexpr const char* kGuestIp = "10.199.0.2";

// Why the guest cannot run on this machine (no linux.uml, not root, no tap devices or namespaces), or
// nothing when it can.
std::optional<std::string> unavailable();

// A network namespace holding a tap device with the host's address; removed with the object.
class Network {
public:
    // Nothing when the namespace cannot be made; why goes to reason.
    static std::optional<Network> make(std::string& reason);
    Network(Network&& other) noexcept;
    Network& operator=(Network&& other) noexcept;
    ~Network();

    const std::string& name() const { return name_; }
    // Gives the namespace a hosts file naming both addresses, for servers that look their peers up.
    bool nameHosts() const;
    // Starts program inside the namespace and waits until it accepts connections on kHostIp:port.
    lib::errors::Result<lib::process::Child> serve(const std::string& program,
                                                   const std::vector<std::string>& args, int port) const;

private:
    explicit Network(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

struct GuestRun {
    // The result of each script command by its number: "ok ..." or "err ...".
    std::vector<std::string> results;
    bool finished = false;
    std::string console;
    std::string err;
    std::chrono::milliseconds took{0};
};

// Boots a guest in net that runs script (commands of the init program), with work as its scratch folder.
GuestRun boot(const Network& net, const std::filesystem::path& work, const std::vector<std::string>& script,
              std::chrono::seconds timeout = std::chrono::seconds(90));

// The programs the tests need, from the build.
std::string initProgram();
std::string ufsServe();

} // namespace ninep::uml
