// `local expose`: publishes the local platform through the tunnel client. Its pre-run asks the maker's
// data service for the user's tunnel sub-domain, stores it as the setting "vrelkDomain" and adds the
// matching public host name to the project gateway's domains; the handler then hands the process to the
// tunnel client, which reads the command line again with flags of its own.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/command.h"

namespace pelornctl::local {

struct ExposeEnv {
    std::ostream* out = nullptr; // where the pre-run's failures are printed; standard output when null
    // The process's whole command line, the program's path first (the system's record of it when unset).
    // Should it come back empty, the command's path and operands stand in for it.
    std::function<std::vector<std::string>()> commandLine;
    // Runs the tunnel client on a command line and gives its exit status (the real client when unset).
    std::function<int(const std::vector<std::string>&)> tunnel;
};

// The record of `local expose`. Its persistent pre-run takes the place of the `local` group's: it makes
// no local-cluster folder and asks for no stored login. `local` registers the flag "subdomain" on it.
std::unique_ptr<lib::cli::Command> makeExposeCommand(ExposeEnv env = {});

// Steps before the tunnel starts; each failure prints its message on OUT and gives status 1. What was
// stored before a failure stays.
lib::cli::Exit exposePreRun(std::ostream& out);
// The tunnel client on the whole command line; its status becomes the command's.
lib::cli::Exit runOskal(const ExposeEnv& env, lib::cli::Command& cmd, const std::vector<std::string>& args);

// "<subdomain>.<the tunnel service's domain>".
std::string publicHostName(std::string_view subdomain);

} // namespace pelornctl::local
