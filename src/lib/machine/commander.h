// Running commands in a VM over SSH: each command gets a new connection to the address, port, user and
// key that the driver reports. The VM's host key is not known ahead (it is made at its first boot), so
// any host key is accepted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/machine/driver.h"
#include "lib/ssh/session.h"

namespace lib::machine {

class Commander {
public:
    virtual ~Commander() = default;
    // Runs COMMAND with INPUT as its standard input; its standard output on success. A failure's text
    // holds the command, the error and the output.
    virtual errors::Result<std::string> run(std::string_view command, std::string_view input = {}) = 0;
};

// A connected session to the driver's VM.
errors::Result<ssh::Session> connectSsh(Driver& driver,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

class SshCommander final : public Commander {
public:
    explicit SshCommander(Driver& driver) : driver_(driver) {}
    errors::Result<std::string> run(std::string_view command, std::string_view input = {}) override;

private:
    Driver& driver_;
};

} // namespace lib::machine
