/*
 * Prints shell commands that point a docker client at the cluster's daemon, or that clear those
 * variables again. runDockerEnv loads the host, has shellCfgSet or shellCfgUnset fill a
 * ShellConfig, and writes the text renderShellConfig makes of it. The shell name picks three
 * things that must agree: the line syntax, the escaping of values and the usage hint. The output
 * is meant to be evaluated by the shell, so errors go to the error stream or the log.
 */
#include "tessmoor/cmd/docker_env.h"

#include <cstdlib>

#include "lib/log/vlog.h"
#include "lib/machine/shell_detect.h"
#include "lib/text/strings.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/config/config.h"

namespace tessmoor::cmd {

namespace {

using lib::errors::Result;

// A fixed value written out as DOCKER_API_VERSION; the host is not asked for it.
constexpr std::string_view apiVersion = "1.23";

// The pieces around one variable: prefix, name, delimiter, value, suffix. The POSIX set row turns
// DOCKER_TLS_VERIFY and 1 into: export DOCKER_TLS_VERIFY="1"
struct Syntax {
    std::string_view prefix;
    std::string_view delimiter;
    std::string_view suffix;
};

struct ShellRows {
    std::string_view shell;
    Syntax set;
    Syntax unset;
};

// Shell names are compared exactly; any other name takes the last, POSIX row.
constexpr ShellRows syntaxTable[] = {
    {"cmd", {"SET ", "=", "\n"}, {"SET ", "=", "\n"}},
    {"fish", {"set -gx ", " \"", "\";\n"}, {"set -e ", "", ";\n"}},
    {"emacs", {"(setenv \"", "\" \"", "\")\n"}, {"(setenv \"", "\" nil", ")\n"}},
    {"powershell", {"$Env:", " = \"", "\"\n"}, {"Remove-Item Env:\\\\", "", "\n"}},
    {"", {"export ", "=\"", "\"\n"}, {"unset ", "", "\n"}},
};

// The fallback is by position, so a new shell must be added above the last row. bash, zsh and tcsh
// have no row of their own and end up there.
const ShellRows& rowsFor(std::string_view shell) {
    for (const auto& rows : syntaxTable) {
        if (rows.shell == shell) {
            return rows;
        }
    }
    return syntaxTable[std::size(syntaxTable) - 1];
}

void applySyntax(ShellConfig& config, const Syntax& syntax) {
    config.Prefix = syntax.prefix;
    config.Delimiter = syntax.delimiter;
    config.Suffix = syntax.suffix;
}

// Each character of SPECIAL written after ESCAPE, inside the double quotes the set row opens.
std::string escapeWith(std::string_view value, std::string_view special, char escape) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // With the POSIX set, a"b becomes a\"b. The escape character must itself be in the special
        // set, or a backslash already in the value would join with the character after it.
        if (special.find(c) != std::string_view::npos) {
            out += escape;
        }
        out += c;
    }
    return out;
}

Result<std::string> detectShell(const DockerEnvFlags& flags, const DockerEnvOptions& options) {
    return options.shellDetector->GetShell(flags.shell);
}

} // namespace

// A name given by the user is taken as it is, without detection; an unknown one later falls to the
// POSIX row.
Result<std::string> MachineShellDetector::GetShell(const std::string& userShell) const {
    if (!userShell.empty()) {
        return userShell;
    }
    return lib::machine::detectShell();
}

// The lower-case variable wins if it has a value. If it is unset or empty the name is NO_PROXY,
// with an empty value when that is unset too, so the name returned is not empty in either case.
std::pair<std::string, std::string> EnvNoProxyGetter::GetNoProxyVar() const {
    const char* lower = std::getenv("no_proxy");
    if (lower != nullptr && *lower != '\0') {
        return {"no_proxy", lower};
    }
    const char* upper = std::getenv("NO_PROXY");
    return {"NO_PROXY", upper != nullptr ? upper : ""};
}

// Each hint is written as comments of its shell, because it follows the commands in the same
// output and is evaluated with them.
std::string usageHint(std::string_view shell, std::string_view command) {
    const std::string c(command);
    if (shell == "fish") {
        return "# Run this command to configure your shell:\n# eval (" + c + ")\n";
    }
    if (shell == "powershell") {
        return "# Run this command to configure your shell:\n# & " + c + " | Invoke-Expression\n";
    }
    if (shell == "cmd") {
        return "REM Run this command to configure your shell:\nREM @FOR /f \"tokens=*\" %i IN ('" + c +
               "') DO @%i\n";
    }
    if (shell == "emacs") {
        return ";; Run this command to configure your shell:\n;; (with-temp-buffer (shell-command \"" + c +
               "\" (current-buffer)) (eval-buffer))\n";
    }
    return "# Run this command to configure your shell:\n# eval $(" + c + ")\n";
}

// The escaped characters follow from the quoting in the shell's set row. cmd opens no quotes, so
// its value passes unchanged; powershell escapes with a backtick and leaves backslashes alone.
// C:\certs therefore becomes C:\\certs for bash but stays C:\certs for powershell.
std::string escapeValue(std::string_view shell, std::string_view value) {
    if (shell == "cmd") {
        return std::string(value);
    }
    if (shell == "fish" || shell == "emacs") {
        return escapeWith(value, "\\\"$", '\\');
    }
    if (shell == "powershell") {
        return escapeWith(value, "`\"$", '`');
    }
    return escapeWith(value, "\\\"$`", '\\');
}

// Keeps the user's list as written and appends only what is not there yet. "localhost, box" plus
// "box" stays the same because entries are trimmed before comparing; "localhost" plus "box" gives
// "localhost,box". The match is on whole entries, so ranges or patterns covering the address do
// not count.
std::string addNoProxy(std::string_view list, std::string_view address) {
    if (list.empty()) {
        return std::string(address);
    }
    for (const auto& entry : lib::text::split(list, ',')) {
        if (lib::text::trim(entry) == address) {
            return std::string(list);
        }
    }
    return std::string(list) + "," + std::string(address);
}

// Asks the host for its Docker settings before detecting the shell, and returns the first error
// with no partial config.
Result<ShellConfig> shellCfgSet(machine::API& api, const DockerEnvFlags& flags,
                                const DockerEnvOptions& options, std::string_view command) {
    auto env = cluster::GetHostDockerEnv(api);
    if (!env) {
        return std::unexpected(env.error());
    }
    auto shell = detectShell(flags, options);
    if (!shell) {
        return std::unexpected(shell.error());
    }
    ShellConfig config;
    config.UsageHint = usageHint(*shell, command);
    config.DockerCertPath = escapeValue(*shell, (*env)["DOCKER_CERT_PATH"]);
    config.DockerHost = escapeValue(*shell, (*env)["DOCKER_HOST"]);
    config.DockerTLSVerify = escapeValue(*shell, (*env)["DOCKER_TLS_VERIFY"]);
    config.DockerAPIVersion = apiVersion;
    if (flags.noProxy) {
        auto host = api.Load(config::GetMachineName());
        if (!host) {
            return lib::errors::wrapped("Error getting IP", host.error());
        }
        auto ip = host->Driver->GetIP();
        if (!ip) {
            return lib::errors::wrapped("Error getting host IP", ip.error());
        }
        auto [name, value] = options.noProxyGetter->GetNoProxyVar();
        config.NoProxyVar = name;
        // Escaping comes last, on the finished list: the comparison in addNoProxy needs the plain
        // text, and the appended address is covered as well.
        config.NoProxyValue = escapeValue(*shell, addNoProxy(value, *ip));
    }
    applySyntax(config, rowsFor(*shell).set);
    return config;
}

// Needs no machine client, since only variable names are written. The value fields stay empty, so
// cmd gets "SET DOCKER_HOST=", which clears the variable.
Result<ShellConfig> shellCfgUnset(const DockerEnvFlags& flags, const DockerEnvOptions& options,
                                  std::string_view command) {
    auto shell = detectShell(flags, options);
    if (!shell) {
        return std::unexpected(shell.error());
    }
    ShellConfig config;
    config.UsageHint = usageHint(*shell, command);
    // Unsetting names the variable alone: its value has no place in an unset command.
    if (flags.noProxy) {
        // Takes the same name that setting would choose in the current environment, lower-case
        // no_proxy included.
        config.NoProxyVar = options.noProxyGetter->GetNoProxyVar().first;
    }
    applySyntax(config, rowsFor(*shell).unset);
    return config;
}

// Works for both directions, as the syntax in the config decides what a line means. The four
// Docker variables are written unconditionally; the proxy line appears only if a name was filled
// in.
std::string renderShellConfig(const ShellConfig& c) {
    std::string out;
    auto line = [&](std::string_view name, std::string_view value) {
        out.append(c.Prefix).append(name).append(c.Delimiter).append(value).append(c.Suffix);
    };
    line("DOCKER_TLS_VERIFY", c.DockerTLSVerify);
    line("DOCKER_HOST", c.DockerHost);
    line("DOCKER_CERT_PATH", c.DockerCertPath);
    line("DOCKER_API_VERSION", c.DockerAPIVersion);
    if (!c.NoProxyVar.empty()) {
        line(c.NoProxyVar, c.NoProxyValue);
    }
    out += c.UsageHint;
    return out;
}

namespace {

lib::cli::Exit runDockerEnv(lib::cli::Command& command, const DockerEnvFlags& flags,
                            const DockerEnvOptions& options) {
    const VmAccess& access = options.access;
    auto api = access.newClient();
    if (!api) {
        *access.err << "Error getting client: " << api.error().message() << "\n";
        return lib::cli::exitWith(1);
    }
    auto host = cluster::CheckIfApiExistsAndLoad(**api);
    // From here on each way out has to call this before returning, because nothing closes the
    // client on scope exit.
    auto close = [&] { (void)(*api)->Close(); };
    if (!host) {
        *access.err << "Error getting host: " << host.error().message() << "\n";
        close();
        return lib::cli::exitWith(1);
    }
    // Ends with status 0: the driver has nothing to configure, and this is not treated as a
    // failure.
    if (host->Driver->DriverName() == "none") {
        *access.out << "'none' driver does not support 'tessmoor docker-env' command\n";
        close();
        return {};
    }
    const std::string path = command.commandPath();
    auto config =
        flags.unset ? shellCfgUnset(flags, options, path) : shellCfgSet(**api, flags, options, path);
    // Closed only now because shellCfgSet still loads the host through the client; rendering needs
    // nothing but the config.
    close();
    if (!config) {
        lib::vlog::errorf("Error setting machine env variable(s): {}", config.error().message());
        return lib::cli::exitWith(access.report(config.error(), command));
    }
    *access.out << renderShellConfig(*config) << std::flush;
    // Tested after the flush, since a full disk or closed pipe may show only when buffered text is
    // really written. Without it a caller could evaluate half the commands and see status 0.
    if (!*access.out) {
        *access.err << "Error writing the environment commands\n";
        return lib::cli::exitWith(1);
    }
    return {};
}

} // namespace

std::unique_ptr<lib::cli::Command> makeDockerEnvCommand(DockerEnvOptions options) {
    constexpr std::string_view sentence = "Sets up docker env variables; similar to '$(machine env)'";
    // Shared between the flag set, which fills it during parsing, and the handler, which reads it
    // at run time and keeps it alive.
    auto flags = std::make_shared<DockerEnvFlags>();
    auto command = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "docker-env",
        .shortHelp = std::string(sentence),
        .longHelp = std::string(sentence) + ".",
        .run =
            [flags, options = std::move(options)](lib::cli::Command& c, const std::vector<std::string>&) {
                return runDockerEnv(c, *flags, options);
            },
    });
    auto& set = command->flags();
    set.addBool(flags->noProxy, "no-proxy", 0, false, "Add machine IP to NO_PROXY environment variable");
    set.addString(flags->shell, "shell", 0, "",
                  "Force environment to be configured for a specified shell: [fish, cmd, powershell, tcsh, "
                  "bash, zsh], default is auto-detect");
    set.addBool(flags->unset, "unset", 'u', false, "Unset variables instead of setting them");
    return command;
}

} // namespace tessmoor::cmd
