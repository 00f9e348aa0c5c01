/*
 * Sets up a systemd VM by running commands in it through a Commander, over SSH unless that is
 * replaced. ConfigureAuth is the long path: it has a server certificate made locally, sends it
 * with its key and the CA certificate, installs the engine's options, restarts docker and polls
 * until a TLS check passes. File contents travel on a command's standard input through sendFile,
 * while paths and names go into the command line shell-quoted. The first failing step before the
 * polling ends the run, and earlier steps are not undone.
 */
#include "lib/machine/systemd.h"

#include <filesystem>

#include "lib/files/read.h"
#include "lib/text/path.h"
#include "lib/text/quote.h"
#include "lib/text/shell_quote.h"

namespace lib::machine {
namespace {

namespace fs = std::filesystem;

// The limit of 1 MiB passed to readFile for each certificate or key.
constexpr std::size_t maxPemBytes = std::size_t{1024} * 1024;

bool hasControl(std::string_view s) {
    for (char c : s) {
        // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
        // below 0x20; the cast keeps such text allowed.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return true;
        }
    }
    return false;
}

// Writes CONTENT to PATH in the VM from the command's standard input, with MODE from the start.
errors::Status sendFile(SystemdProvisioner& p, const std::string& path, std::string_view content,
                        const char* mode) {
    // A new file starts as 0666 less the umask: 077 gives 0600 and 022 gives 0644. The chmod
    // covers a file that already exists, whose mode the redirection keeps.
    const std::string umask = std::string(mode) == "0600" ? "077" : "022";
    std::string inner = "umask " + umask + " && cat > " + text::shellQuote(path) + " && chmod " + mode + " " +
                        text::shellQuote(path);
    // sudo starts a shell of its own because the redirection must happen as root. The path is
    // quoted for that inner shell, then the whole script again for the outer one.
    auto r = p.SSHCommand("sudo sh -c " + text::shellQuote(inner), content);
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

} // namespace

// Dereferences the Driver member, so the pointer must not be null and Driver must stay declared
// ahead of commander.
SystemdProvisioner::SystemdProvisioner(std::string osReleaseId, std::shared_ptr<machine::Driver> driver)
    : OsReleaseID(std::move(osReleaseId)), Driver(std::move(driver)),
      commander(std::make_unique<SshCommander>(*Driver)) {}

errors::Result<std::string> SystemdProvisioner::SSHCommand(std::string_view command, std::string_view input) {
    return commander->run(command, input);
}

errors::Status SystemdProvisioner::Service(std::string_view name, std::string_view action) {
    // The action goes in unquoted, so it must be a plain systemctl verb such as "restart".
    auto r = SSHCommand(fmt::format("sudo systemctl -f {} {}", action, text::shellQuote(name)));
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

errors::Status SystemdProvisioner::SetHostname(const std::string& name) {
    const std::string n = text::shellQuote(name);
    auto r =
        SSHCommand("sudo hostname " + n + " && printf '%s\\n' " + n +
                   " | sudo tee /etc/hostname >/dev/null && hosts=$( { grep -v '^127\\.0\\.1\\.1[[:space:]]' "
                   "/etc/hosts; printf '127.0.1.1 %s\\n' " +
                   n + "; } ) && printf '%s\\n' \"$hosts\" | sudo tee /etc/hosts >/dev/null");
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

errors::Status checkEngineOptions(const EngineOptions& engine) {
    // Pointers let one loop walk the lists without copying them; the first bad value ends the
    // check.
    for (const auto* list : {&engine.Env, &engine.InsecureRegistry, &engine.RegistryMirror,
                             &engine.ArbitraryFlags, &engine.Labels}) {
        for (const auto& value : *list) {
            if (hasControl(value)) {
                return errors::fail("engine option {} holds a control character", text::quote(value));
            }
        }
    }
    return {};
}

errors::Status ConfigureAuth(SystemdProvisioner& p, CertGenerator& generator, ConnChecker& checker,
                             int attempts, std::chrono::milliseconds pause) {
    const auto& auth = p.AuthOptions;
    auto ip = p.Driver->GetIP();
    if (!ip) {
        return std::unexpected(ip.error());
    }
    std::error_code ec;
    fs::create_directories(fs::path(auth.ServerCertPath).parent_path(), ec);
    // The certificate is requested for the VM's address and "localhost", plus the extra names from
    // the options.
    std::vector<std::string> hosts{*ip, "localhost"};
    hosts.insert(hosts.end(), auth.ServerCertSANs.begin(), auth.ServerCertSANs.end());
    if (auto s = generator.GenerateCert(hosts, auth.ServerCertPath, auth.ServerKeyPath, auth.CaCertPath,
                                        auth.CaPrivateKeyPath, "tessmoor", 2048);
        !s) {
        return errors::wrapped("error generating server cert", s.error());
    }
    struct Sent {
        std::string local, remote;
        const char* mode;
    };
    // Only the server key gets 0600. The CA's private key is used for signing here and is not
    // sent.
    const Sent files[] = {{auth.CaCertPath, auth.CaCertRemotePath, "0644"},
                          {auth.ServerCertPath, auth.ServerCertRemotePath, "0644"},
                          {auth.ServerKeyPath, auth.ServerKeyRemotePath, "0600"}};
    // Comes before the copies, since a shell redirection creates no folders.
    if (auto r = p.SSHCommand("sudo mkdir -p " + text::shellQuote(p.DockerOptionsDir)); !r) {
        return std::unexpected(r.error());
    }
    for (const auto& f : files) {
        auto content = files::readFile(f.local, maxPemBytes);
        if (!content) {
            return std::unexpected(content.error());
        }
        if (auto s = sendFile(p, f.remote, *content, f.mode); !s) {
            return s;
        }
    }
    auto options = p.GenerateDockerOptions(EnginePort);
    if (!options) {
        return std::unexpected(options.error());
    }
    // The path belongs to the VM, so generic_string keeps forward slashes even when this program
    // runs on Windows.
    std::string dir = fs::path(options->EngineOptionsPath).parent_path().generic_string();
    if (auto r = p.SSHCommand("sudo mkdir -p " + text::shellQuote(dir)); !r) {
        return std::unexpected(r.error());
    }
    if (auto s = sendFile(p, options->EngineOptionsPath, options->EngineOptions, "0644"); !s) {
        return s;
    }
    // systemd must read the changed unit files again, or the restart would still use the old
    // settings.
    if (auto r = p.SSHCommand("sudo systemctl daemon-reload"); !r) {
        return std::unexpected(r.error());
    }
    if (auto s = p.Service("docker", "restart"); !s) {
        return s;
    }
    // A Host made just for the check, with only the driver and the auth options filled in.
    Host host;
    host.Driver = p.Driver;
    host.HostOptions.AuthOptions = p.AuthOptions;
    // This text is reported only when attempts is zero or less; otherwise the last failed check
    // replaces it.
    errors::Error last("the engine did not answer");
    for (int i = 0; i < attempts; ++i) {
        auto checked = checker.Check(host, p.SwarmOptions);
        if (checked) {
            auto ok = generator.ValidateCertificate(checked->first, checked->second);
            // Success needs both a check that passes and a validation that says yes; a "no" and an
            // error are each kept as the latest reason.
            if (ok && *ok) {
                return {};
            }
            last = ok ? errors::Error("the engine refused the certificates") : ok.error();
        } else {
            last = checked.error();
        }
        // Follows the last failed check too, so the defaults sleep 20 x 3 = 60 seconds in all
        // before giving up.
        p.clock->sleepFor(pause);
    }
    return errors::wrapped("the engine did not come up with TLS", last);
}

} // namespace lib::machine
