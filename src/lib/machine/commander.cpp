/*
 * Runs commands in a driver's VM and folds connection, transport and exit failures into one error
 * text. The session lives only as long as the run call that made it, so no shell state such as the
 * working directory carries over to the next command.
 */
#include "lib/machine/commander.h"

#include "lib/ssh/key.h"

namespace lib::machine {

// Asks the driver again on every call, so a changed address or port is picked up. The first lookup
// that fails ends the attempt before any connection is made.
errors::Result<ssh::Session> connectSsh(Driver& driver, std::chrono::milliseconds timeout) {
    auto host = driver.GetSSHHostname();
    if (!host) {
        return std::unexpected(host.error());
    }
    auto port = driver.GetSSHPort();
    if (!port) {
        return std::unexpected(port.error());
    }
    auto key = ssh::PrivateKey::fromFile(driver.GetSSHKeyPath());
    if (!key) {
        return std::unexpected(key.error());
    }
    ssh::ClientConfig config{.user = driver.GetSSHUsername(),
                             .keys = {std::move(*key)},
                             .hostKey = ssh::HostKeyCheck::acceptAny(),
                             .timeout = timeout};
    return ssh::Session::connect(*host, *port, config);
}

errors::Result<std::string> SshCommander::run(std::string_view command, std::string_view input) {
    auto failed = [&](const errors::Error& e, std::string_view output) {
        return errors::fail("ssh command error:\ncommand : {}\nerr     : {}\noutput  : {}", command,
                            e.message(), output);
    };
    auto session = connectSsh(driver_);
    if (!session) {
        return failed(session.error(), "");
    }
    auto result = session->run(command, input);
    if (!result) {
        return failed(result.error(), "");
    }
    // The transport worked, but the command itself may have failed; only then does the error carry
    // output, standard output first and standard error after it. On success standard error is
    // dropped.
    if (auto status = result->status(); !status) {
        return failed(status.error(), result->out + result->err);
    }
    return result->out;
}

} // namespace lib::machine
