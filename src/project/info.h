// The project information commands: `credentials` prints the console and database credentials and the
// authorised SSH keys that the project secret holds, `status` prints the state words of the platform's
// sync and init status, and `add-ssh-key` adds the user's RSA public key to the project secret's
// authorised keys. Each works on the project of the tool's current context.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/command.h"
#include "lib/errors/error.h"

namespace pelornctl::project {

std::unique_ptr<lib::cli::Command> makeCredentialsCommand();
std::unique_ptr<lib::cli::Command> makeStatusCommand();
std::unique_ptr<lib::cli::Command> makeAddSSHKeyCommand();

// The handlers; the operands are not used. A failure gives status 1; an error in it (a context that
// cannot be set) is reported by the front at level fatal.
lib::cli::Exit runCredentialsCmd(lib::cli::Command& cmd, const std::vector<std::string>& args);
lib::cli::Exit runStatus(lib::cli::Command& cmd, const std::vector<std::string>& args);
lib::cli::Exit runSSH(lib::cli::Command& cmd, const std::vector<std::string>& args);

// Adds KEY, the text of a public key file, to the authorised keys of the project secret.
lib::errors::Status updateSecretKeys(const std::string& key);

// Decoded data of a secret, or the data of a config map: key to text.
using DataMap = std::map<std::string, std::string>;

// What `credentials` prints for the project secret's data.
std::string formatCredentials(const DataMap& secret);
// What `status` prints for the status config map's data.
std::string formatStatus(const DataMap& status);
// The authorised keys with KEY added; an error when KEY is already among them. A list that does not end in
// a line break gets one first, so two keys never share a line.
lib::errors::Result<std::string> appendAuthorizedKey(std::string_view keys, std::string_view key);

} // namespace pelornctl::project
