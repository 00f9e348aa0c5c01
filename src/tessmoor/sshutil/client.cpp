/*
 * Turns a machine driver into an open SSH session: the driver's endpoint details are gathered
 * first, then the private key is loaded, and only then is the connection made. Each stage adds its
 * own prefix to an error, so the text tells how far the attempt got.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/ssh/key.h"
#include "tessmoor/sshutil/sshutil.h"

namespace tessmoor::sshutil {

lib::errors::Result<sshHost> newSSHHost(lib::machine::Driver& driver) {
    auto ip = driver.GetSSHHostname();
    if (!ip) {
        return lib::errors::wrapped("Error getting ssh host name for driver", ip.error());
    }
    auto port = driver.GetSSHPort();
    if (!port) {
        return lib::errors::wrapped("Error getting ssh port for driver", port.error());
    }
    return sshHost{*ip, *port, driver.GetSSHKeyPath(), driver.GetSSHUsername()};
}

lib::errors::Result<Client> NewSSHClient(lib::machine::Driver& driver, std::chrono::milliseconds timeout) {
    auto host = newSSHHost(driver);
    if (!host) {
        // Prefixes stack here: "Error creating new ssh host from driver: Error getting ssh port
        // for driver: ...".
        return lib::errors::wrapped("Error creating new ssh host from driver", host.error());
    }
    return dialSSHHost(*host, timeout);
}

lib::errors::Result<Client> dialSSHHost(const sshHost& host, std::chrono::milliseconds timeout) {
    // Holds one path or none; it feeds both the loading loop and the error text, where a path
    // /k/id shows as {[/k/id] []}.
    std::vector<std::string> keyPaths;
    if (!host.SSHKeyPath.empty()) {
        keyPaths.push_back(host.SSHKeyPath);
    }
    lib::ssh::ClientConfig config;
    config.user = host.Username;
    config.hostKey = lib::ssh::HostKeyCheck::acceptAny();
    config.timeout = timeout;
    for (const auto& path : keyPaths) {
        auto key = lib::ssh::PrivateKey::fromFile(path);
        // An unreadable key ends the attempt before any connection is tried.
        if (!key) {
            // The record as the key paths and the (always empty) password list; never a key's content.
            return lib::errors::wrapped(
                fmt::format("Error creating new native config from ssh using: {}, {{[{}] []}}", host.Username,
                            fmt::join(keyPaths, " ")),
                key.error());
        }
        config.keys.push_back(std::move(*key));
    }
    auto session = lib::ssh::Session::connect(host.IP, host.Port, config);
    if (!session) {
        return lib::errors::wrapped("Error dialing tcp via ssh client", session.error());
    }
    return session;
}

} // namespace tessmoor::sshutil
