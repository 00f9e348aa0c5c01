// SSH into the local VM: one connection per caller, one remote command per session, and files copied in
// by driving the VM's own "scp -t" sink over a session. Every session runs on the caller's thread and is
// read to its end before the next starts, so no command's output can ever stall the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/errors/error.h"
#include "lib/machine/driver.h"
#include "lib/ssh/session.h"
#include "tessmoor/assets/addons.h"
#include "tessmoor/assets/assets.h"

namespace tessmoor::sshutil {

using Client = lib::ssh::Session;

// Limits the TCP connect and the SSH handshake: a VM that accepts the connection and never speaks
// must not hold up the caller for ever.
inline constexpr std::chrono::seconds ConnectTimeout{30};

// The VM's SSH endpoint as its driver reports it.
struct sshHost {
    std::string IP;
    int Port = 0;
    // May be empty: then no key is offered.
    std::string SSHKeyPath;
    std::string Username;
};

// Asks DRIVER for its SSH host name, port, key path and user, in that order.
lib::errors::Result<sshHost> newSSHHost(lib::machine::Driver& driver);

// Connects to HOST with its key; any host key is accepted (the VM makes a new one on every creation).
lib::errors::Result<Client> dialSSHHost(const sshHost& host,
                                        std::chrono::milliseconds timeout = ConnectTimeout);

// An open connection to the VM of DRIVER, owned by the caller.
lib::errors::Result<Client> NewSSHClient(lib::machine::Driver& driver,
                                         std::chrono::milliseconds timeout = ConnectTimeout);

// Runs COMMAND in a new session and waits for it; its output is read and dropped. A non-zero exit is
// "Process exited with status N".
lib::errors::Status RunCommand(Client& client, const std::string& command);

// Copies LENGTH bytes from READER to DIR/NAME in the VM with mode PERMISSIONS (four octal digits):
// removes the old file, makes the folder, then streams the file through "sudo scp -t DIR". A name or
// mode that the sink could not take safely is refused before anything runs in the VM.
lib::errors::Status Transfer(assets::CopyableFile& reader, std::int64_t length, const std::string& dir,
                             const std::string& name, const std::string& permissions, Client& client);
lib::errors::Status TransferFile(assets::CopyableFile& file, Client& client);
// Each of the add-on's files in order; the first failure ends the copy and is returned.
lib::errors::Status TransferAddon(assets::Addon& addon, Client& client);

// "sudo rm" on the file's path in the VM.
std::string GetDeleteFileCommand(const assets::CopyableFile& file);
lib::errors::Status DeleteFile(const assets::CopyableFile& file, Client& client);
lib::errors::Status DeleteAddon(const assets::Addon& addon, Client& client);

} // namespace tessmoor::sshutil
