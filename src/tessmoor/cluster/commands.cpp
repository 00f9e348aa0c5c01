#include "tessmoor/cluster/commands.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "constants/installation.h"
#include "lib/log/vlog.h"
#include "lib/text/quote.h"
#include "lib/text/shell_quote.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/util/template.h"

namespace tessmoor::cluster {

using lib::text::shellQuote;
using util::renderTemplate;

namespace {

constexpr std::string_view stellandStartCmdTemplate =
    "/usr/local/bin/stelland {{.Flags}} --generate-certs=false --logtostderr=true --enable-dns=false";

constexpr std::string_view stellandSystemdTmpl = "[Unit]\n"
                                                 "Description=Stelland\n"
                                                 "Documentation={{.Documentation}}\n"
                                                 "\n"
                                                 "[Service]\n"
                                                 "Type=notify\n"
                                                 "Restart=always\n"
                                                 "RestartSec=3\n"
                                                 "\n"
                                                 "ExecStart={{.StellandStartCmd}}\n"
                                                 "\n"
                                                 "ExecReload=/bin/kill -s HUP $MAINPID\n"
                                                 "\n"
                                                 "[Install]\n"
                                                 "WantedBy=multi-user.target\n";

constexpr std::string_view startCommandNoSystemdTemplate =
    "\n"
    "# Run with nohup so it stays up. Redirect logs to useful places.\n"
    "sudo sh -c 'PATH=/usr/local/sbin:$PATH nohup {{.StellandStartCmd}} > {{.Stdout}} 2> {{.Stderr}} < "
    "/dev/null & echo $! > {{.Pidfile}} &'\n";

constexpr std::string_view startCommandTemplate = "if [[ `systemctl` =~ -\\.mount ]] &>/dev/null;then\n"
                                                  "  {{.StartCommandSystemd}}\n"
                                                  "  sudo systemctl daemon-reload\n"
                                                  "  sudo systemctl enable stelland.service\n"
                                                  "  sudo systemctl restart stelland.service || true\n"
                                                  "else\n"
                                                  "  sudo killall stelland || true\n"
                                                  "  {{.StartCommandNoSystemd}}\n"
                                                  "fi\n";

constexpr std::string_view logsTemplate = "if [[ `systemctl` =~ -\\.mount ]] &>/dev/null; then\n"
                                          "  sudo journalctl {{.Flags}} -u stelland\n"
                                          "else\n"
                                          "  tail -n +1 {{.Flags}} {{.RemoteStellandErrPath}} "
                                          "{{.RemoteStellandOutPath}} \n"
                                          "fi\n";

constexpr std::string_view mountTemplate = "\n"
                                           "sudo mkdir -p {{.Path}} || true;\n"
                                           "sudo mount -t 9p -o trans=tcp -o port={{.Port}} -o uid=1001 -o "
                                           "gid=1001 {{.IP}} {{.Path}};\n"
                                           "sudo chmod 775 {{.Path}};";

constexpr std::string_view stellandStatusTemplate =
    "if [[ `systemctl` =~ -\\.mount ]] &>/dev/null; then\n"
    "  sudo systemctl is-active stelland &>/dev/null && echo \"Running\" || echo \"Stopped\"\n"
    "else\n"
    "  if ps $(cat {}) &>/dev/null; then\n"
    "    echo \"Running\"\n"
    "  else\n"
    "    echo \"Stopped\"\n"
    "  fi\n"
    "fi\n";

bool hasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Settings values may hold anything but control characters, which no quoting carries through a unit file.
lib::errors::Status checkValue(std::string_view name, std::string_view value) {
    if (hasControl(value)) {
        return lib::errors::fail(
            "Error generating start command: the value {} of --{} holds a control character",
            lib::text::quote(value), name);
    }
    return {};
}

// One "--name=value" flag as one shell word.
lib::errors::Status addFlag(std::vector<std::string>& flags, std::string_view name, std::string_view value) {
    if (auto ok = checkValue(name, value); !ok) {
        return ok;
    }
    flags.push_back(shellQuote(fmt::format("--{}={}", name, value)));
    return {};
}

lib::errors::Status addLogFlags(std::vector<std::string>& flags) {
    for (std::string_view name : constants::LogFlags) {
        const lib::cli::Flag* flag = lib::vlog::flags().lookup(name);
        if (flag == nullptr) {
            continue;
        }
        std::string value = flag->value->str();
        if (value == flag->defValue) {
            continue;
        }
        if (auto ok = checkValue(name, value); !ok) {
            return ok;
        }
        flags.push_back(fmt::format("--{} {}", name, shellQuote(value)));
    }
    return {};
}

// Reads one shell word of CMD from POS: bare characters, '...' parts and backslash escapes.
std::string readShellWord(std::string_view cmd, std::size_t& pos) {
    std::string word;
    while (pos < cmd.size() && cmd[pos] != ' ') {
        char c = cmd[pos];
        if (c == '\'') {
            auto end = cmd.find('\'', pos + 1);
            end = end == std::string_view::npos ? cmd.size() : end;
            word.append(cmd.substr(pos + 1, end - pos - 1));
            pos = std::min(end + 1, cmd.size());
        } else if (c == '\\' && pos + 1 < cmd.size()) {
            word += cmd[pos + 1];
            pos += 2;
        } else {
            word += c;
            ++pos;
        }
    }
    return word;
}

// One word as systemd's command-line parser reads it back.
std::string systemdWord(std::string_view word) {
    std::string escaped;
    bool quote = word.empty();
    for (char c : word) {
        switch (c) {
        case '%':
            escaped += "%%";
            break;
        case '$':
            escaped += "$$";
            quote = true;
            break;
        case '\\':
        case '"':
            escaped += '\\';
            escaped += c;
            quote = true;
            break;
        default:
            escaped += c;
            quote = quote || !lib::text::isShellSafe(std::string_view(&c, 1));
        }
    }
    return quote ? "\"" + escaped + "\"" : escaped;
}

} // namespace

std::string stellandDocumentation() {
    return "https://" + pelornctl::constants::PelornURL() + "/docs/tessmoor/stelland";
}

Result<std::string> GenStellandStartCmd(const KubernetesConfig& kubernetesConfig) {
    const auto& k = kubernetesConfig;
    std::vector<std::string> flags;
    if (auto ok = addLogFlags(flags); !ok) {
        return std::unexpected(ok.error());
    }
    struct Setting {
        std::string_view flag;
        const std::string& value;
        bool wanted;
    };
    const Setting settings[] = {
        {"container-runtime", k.ContainerRuntime, !k.ContainerRuntime.empty()},
        {"network-plugin", k.NetworkPlugin, !k.NetworkPlugin.empty()},
        {"feature-gates", k.FeatureGates, !k.FeatureGates.empty()},
        {"apiserver-name", k.APIServerName, k.APIServerName != "tessmoorCA"},
        {"dns-domain", k.DNSDomain, !k.DNSDomain.empty()},
        {"node-ip", k.NodeIP, k.NodeIP != "127.0.0.1"},
    };
    for (const auto& s : settings) {
        if (!s.wanted) {
            continue;
        }
        if (auto ok = addFlag(flags, s.flag, s.value); !ok) {
            return std::unexpected(ok.error());
        }
    }
    for (const auto& o : k.ExtraOptions.options()) {
        if (auto ok = addFlag(flags, "extra-config", o.String()); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return renderTemplate("stellandStartCmd", stellandStartCmdTemplate,
                          {{"Flags", fmt::format("{}", fmt::join(flags, " "))}});
}

std::string execStartLine(std::string_view cmd) {
    std::string out;
    std::size_t pos = 0;
    while (pos < cmd.size()) {
        if (cmd[pos] == ' ') {
            out += ' ';
            ++pos;
            continue;
        }
        out += systemdWord(readShellWord(cmd, pos));
    }
    return out;
}

Result<std::string> stellandUnit(std::string_view stellandStartCmd) {
    return renderTemplate(
        "stellandConfig", stellandSystemdTmpl,
        {{"StellandStartCmd", execStartLine(stellandStartCmd)}, {"Documentation", stellandDocumentation()}});
}

Result<std::string> GetStartCommandSystemd(const KubernetesConfig&, std::string_view stellandStartCmd) {
    auto unit = stellandUnit(stellandStartCmd);
    if (!unit) {
        return unit;
    }
    return fmt::format("printf %s {} | sudo tee {}", shellQuote(*unit), stellandUnitPath);
}

Result<std::string> GetStartCommandNoSystemd(const KubernetesConfig&, std::string_view stellandStartCmd) {
    // The whole daemon command sits inside the single-quoted argument of sh -c.
    return renderTemplate("startCommand", startCommandNoSystemdTemplate,
                          {{"StellandStartCmd", lib::text::shellEscapeSingle(stellandStartCmd)},
                           {"Stdout", std::string(stellandOutPath)},
                           {"Stderr", std::string(stellandErrPath)},
                           {"Pidfile", std::string(stellandPidPath)}});
}

Result<std::string> GetStartCommand(const KubernetesConfig& kubernetesConfig) {
    auto cmd = GenStellandStartCmd(kubernetesConfig);
    if (!cmd) {
        return cmd;
    }
    auto noSystemd = GetStartCommandNoSystemd(kubernetesConfig, *cmd);
    if (!noSystemd) {
        return noSystemd;
    }
    auto systemd = GetStartCommandSystemd(kubernetesConfig, *cmd);
    if (!systemd) {
        return systemd;
    }
    return renderTemplate("startCommand", startCommandTemplate,
                          {{"StartCommandSystemd", *systemd}, {"StartCommandNoSystemd", *noSystemd}});
}

Result<std::string> GetLogsCommand(bool follow) {
    return renderTemplate("logsTemplate", logsTemplate,
                          {{"Flags", follow ? "-f" : ""},
                           {"RemoteStellandErrPath", std::string(stellandErrPath)},
                           {"RemoteStellandOutPath", std::string(stellandOutPath)}});
}

std::string GetMountCleanupCommand(std::string_view path) {
    return fmt::format("sudo umount {};", shellQuote(path));
}

Result<std::string> GetMountCommand(std::string_view ip, std::string_view path, std::string_view port) {
    return renderTemplate("mountCommand", mountTemplate,
                          {{"IP", shellQuote(ip)}, {"Path", shellQuote(path)}, {"Port", shellQuote(port)}});
}

std::string stellandStatusCommand() {
    return fmt::format(fmt::runtime(stellandStatusTemplate), stellandPidPath);
}

} // namespace tessmoor::cluster
