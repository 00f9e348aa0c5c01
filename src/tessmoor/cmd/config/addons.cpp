/*
 * Lists, switches, configures and opens the add-ons packaged with tessmoor. Enabling and disabling
 * share setAddon, which stores "true" or "false" through Set. Configuring collects the answers for
 * all registries first and creates the secrets only after the last one, so a prompt that fails
 * leaves nothing stored. Opening checks the format, the operand, the cluster, the add-on's name
 * and its enabled state in that order before it looks for labelled services. Flag values live in
 * shared objects that the run handlers capture, because the handlers run after the functions that
 * build the commands have returned.
 */
#include "tessmoor/cmd/config/addons.h"

#include <iostream>
#include <map>

#include "lib/files/read.h"
#include "lib/log/log.h"
#include "tessmoor/assets/addons.h"
#include "tessmoor/cluster/query.h"
#include "tessmoor/cmd/config/exits.h"
#include "tessmoor/cmd/config/prompt.h"
#include "tessmoor/cmd/config/settings.h"
#include "tessmoor/machine/machine.h"
#include "tessmoor/service/vm_urls.h"
#include "tessmoor/storageclass/storageclass.h"

namespace tessmoor::cmd::config {

using lib::cli::Command;
using lib::cli::CommandInfo;
using lib::cli::Exit;
using lib::cli::exitWith;
using Args = std::vector<std::string>;
using Texts = std::map<std::string, std::string>;

namespace {

// The line break belongs to the template because addonList adds none; a format given by the user
// has to bring its own. For an enabled dashboard the default gives "- dashboard: enabled".
constexpr std::string_view defaultListFormat = "- {{.AddonName}}: {{.AddonStatus}}\n";
constexpr std::string_view defaultURLFormat = "http://{{.IP}}:{{.Port}}";
constexpr std::string_view addonNamespace = "kube-system";
// Key of the label that ties a service to its add-on. The label's value is the add-on's name, and
// openAddon selects services by that pair.
constexpr std::string_view endpointLabel = "kubernetes.io/tessmoor-addons-endpoint";
// Stored for every credential the user does not give.
constexpr std::string_view placeholder = "plumtree";

// The help of the four sub-commands that take an add-on's name.
std::string nameHelp(std::string_view heading, std::string_view command, std::string_view example) {
    // Called with "Opens", "open" and "dashboard", this begins "Opens the addon w/ADDON_NAME
    // within tessmoor (example: tessmoor addons open dashboard)".
    return fmt::format("{} the addon w/ADDON_NAME within tessmoor (example: tessmoor addons {} {}). For a "
                       "list of available addons use: tessmoor addons list ",
                       heading, command, example);
}

Exit setAddon(const Machine& machine, const Args& args, std::string_view verb, std::string_view value) {
    if (args.size() != 1) {
        return usage(std::cerr, fmt::format("usage: tessmoor addons {} ADDON_NAME", verb));
    }
    // The add-on's name doubles as the name of the setting, and whether it is acceptable is left
    // to Set.
    if (auto st = Set(args[0], value, machine); !st) {
        // A setting that could not be changed is a failure, also when enabling.
        return failed(st.error(), std::cout);
    }
    // The past tense is VERB plus "d": "enable" prints "enabled". A verb that does not end in "e"
    // would need another way to form it.
    std::cout << args[0] << " was successfully " << verb << "d\n";
    return {};
}

// The answers of one registry's block, or the placeholder for each when the user declines it. A read
// that fails ends the command.
struct Asked {
    // Stays false both when the user declines and when the yes/no question itself fails, so error
    // has to be looked at first.
    bool given = false;
    // Without an error there is one answer per prompt, in prompt order. After a failed read it
    // holds only the answers that came before it.
    std::vector<std::string> answers;
    std::optional<lib::errors::Error> error;
};

// Each pair is a prompt and whether its answer is secret, which selects the function that reads
// it. On success the answers match VALUES by index, and configureRegistryCreds relies on that when
// it reads aws[0] to aws[3]. Declining the AWS block gives four placeholders without another
// prompt.
Asked askBlock(std::string_view question, const std::vector<std::pair<std::string_view, bool>>& values) {
    Asked out;
    auto yes = AskForYesNoConfirmation(question, {"yes", "y"}, {"no", "n"});
    if (!yes) {
        out.error = yes.error();
        return out;
    }
    out.given = *yes;
    for (const auto& [prompt, secret] : values) {
        if (!*yes) {
            out.answers.emplace_back(placeholder);
            continue;
        }
        auto answer = secret ? AskForSecretValue(prompt) : AskForStaticValue(prompt);
        if (!answer) {
            out.error = answer.error();
            return out;
        }
        out.answers.push_back(std::move(*answer));
    }
    return out;
}

// The GCR block: a path whose file's content is the credential.
Asked askGcr() {
    Asked out = askBlock("\nDo you want to enable Google Container Registry?",
                         {{"-- Enter path to credentials (e.g. "
                           "/home/user/.config/gcloud/application_default_credentials.json):",
                           false}});
    // After a decline the single answer is the placeholder, which must not be taken for a file
    // path.
    if (out.error || !out.given) {
        return out;
    }
    auto content = lib::files::readFile(out.answers.front());
    if (!content) {
        // An unreadable file does not set error. The placeholder replaces the path, so the command
        // goes on and the path itself is not stored as if it were the credential.
        std::cout << "Could not read file for application_default_credentials.json\n";
        out.answers.front() = placeholder;
    } else {
        out.answers.front() = std::move(*content);
    }
    return out;
}

// CLOUD ends up both in the secret's name and in its "cloud" label: "ecr" gives
// registry-creds-ecr. A failed creation is printed and not returned, so the caller goes on to the
// next secret.
void createSecret(std::string_view cloud, const Texts& data) {
    const std::string name = fmt::format("registry-creds-{}", cloud);
    const Texts labels = {{"app", "registry-creds"},
                          {"cloud", std::string(cloud)},
                          {"kubernetes.io/tessmoor-addons", "registry-creds"}};
    if (auto st = service::CreateSecret(std::string(addonNamespace), name, data, labels); !st) {
        std::cout << "ERROR creating `" << name << "` secret\n";
    }
}

Exit configureRegistryCreds(const std::string& name) {
    // Credentials go to the local cluster only, never to whatever cluster the kubeconfig selects.
    if (auto local = storageclass::CheckLocalContext(); !local) {
        std::cerr << "Not storing registry credentials: " << local.error().message() << "\n";
        return exitWith(1);
    }
    // Filled in the order of the questions: index 0 is AWS, 1 is GCR and 2 is Docker. The reads by
    // fixed index further down depend on that order, so a new block belongs at the end or needs
    // those indexes changed.
    std::vector<Asked> blocks;
    // Stores the block before testing it, since BLOCK has been moved from and only blocks.back()
    // still holds the error. True means that the next question may follow.
    auto ask = [&blocks](Asked block) {
        blocks.push_back(std::move(block));
        if (!blocks.back().error) {
            return true;
        }
        lib::log::stdlog(blocks.back().error->message());
        return false;
    };
    // The && chain stops at the first block with a failed read, so the later questions are not
    // asked. A declined block still counts as answered, because declining sets no error.
    const bool answered = ask(askBlock("\nDo you want to enable AWS Elastic Container Registry?",
                                       {{"-- Enter AWS Access Key ID: ", false},
                                        {"-- Enter AWS Secret Access Key: ", true},
                                        {"-- Enter AWS Region: ", false},
                                        {"-- Enter 12 digit AWS Account ID: ", false}})) &&
                          ask(askGcr()) &&
                          ask(askBlock("\nDo you want to enable Docker Registry?",
                                       {{"-- Enter docker registry server url: ", false},
                                        {"-- Enter docker registry username: ", false},
                                        {"-- Enter docker registry password: ", true}}));
    if (!answered) {
        return exitWith(1);
    }
    // These references point into blocks and are taken only once it has stopped growing, since
    // another push_back could move its elements and leave them dangling.
    const auto& aws = blocks[0].answers;
    const auto& dpr = blocks[2].answers;
    // All three secrets are created whatever the user chose; one for a declined block has the
    // placeholder as the value of each key.
    createSecret("ecr", {{"AWS_ACCESS_KEY_ID", aws[0]},
                         {"AWS_SECRET_ACCESS_KEY", aws[1]},
                         {"aws-region", aws[2]},
                         {"aws-account", aws[3]}});
    createSecret("gcr", {{"application_default_credentials.json", blocks[1].answers[0]}});
    createSecret("dpr", {{"DOCKER_PRIVATE_REGISTRY_SERVER", dpr[0]},
                         {"DOCKER_PRIVATE_REGISTRY_USER", dpr[1]},
                         {"DOCKER_PRIVATE_REGISTRY_PASSWORD", dpr[2]}});
    std::cout << name << " was successfully configured\n";
    return {};
}

Exit configureCmd(Command&, const Args& args) {
    if (args.size() != 1) {
        return usage(std::cerr, "usage: tessmoor addons configure ADDON_NAME");
    }
    if (args[0] == "registry-creds") {
        return configureRegistryCreds(args[0]);
    }
    // Having nothing to configure is not a failure, so this ends without an error status.
    std::cout << args[0] << " has no available configuration options\n";
    return {};
}

// The URL format can be read; a field it names that the URLs lack fails only when they are printed.
Exit checkURLFormat(std::string_view format) {
    // Renders once with sample values, so that a malformed format is reported before a VM client
    // is opened. The error that may pass is told apart by its text alone: if the renderer's "can't
    // evaluate field" wording changes, this test has to change with it.
    auto out = util::renderTemplate("addonsURL", format, {{"IP", "127.0.0.1"}, {"Port", "80"}});
    if (!out && out.error().message().find("can't evaluate field") == std::string::npos) {
        std::cerr << "The value passed to --format is invalid:\n\n " << out.error().message() << "\n";
        return exitWith(1);
    }
    return {};
}

struct OpenFlags {
    bool urlMode = false;
    bool https = false;
    std::string format;
};

Exit openAddon(const OpenFlags& flags, const std::string& name) {
    auto api = openVmClient();
    if (!api) {
        return failed(api.error(), std::cerr);
    }
    // A value here is the status to end with; an empty result means the command can go on.
    if (auto code = cluster::EnsureTessmoorRunningOrExit(**api, 1)) {
        return exitWith(*code);
    }
    // The iterator found below points into this table, so the table has to stay a named local for
    // as long as the iterator is used.
    const auto table = assets::Addons();
    const auto addon = table.find(name);
    if (addon == table.end()) {
        std::cerr << "addon '" << name
                  << "' is not a valid addon packaged with tessmoor.\nTo see the list of available addons "
                     "run:\ntessmoor addons list\n";
        return exitWith(1);
    }
    // Two questions are answered at once: the outer result tells whether the state could be read,
    // its value whether the add-on is on. Hence the test of enabled first and of *enabled after
    // it.
    auto enabled = assets::IsEnabled(addon->second);
    if (!enabled) {
        std::cerr << enabled.error().message() << "\n";
        return exitWith(1);
    }
    if (!*enabled) {
        std::cerr << "addon '" << name << "' is currently not enabled.\nTo enable this addon run:\ntessmoor "
                  << "addons enable " << name << "\n";
        return exitWith(1);
    }
    const std::string ns(addonNamespace);
    const std::string label(endpointLabel);
    auto services = service::GetServiceListByLabel(ns, label, name);
    if (!services) {
        std::cerr << fmt::format("Error getting service with namespace: {} and labels {}:{}: {}\n", ns, label,
                                 name, services.error().message());
        return exitWith(1);
    }
    const auto& items = (*services)["items"];
    // A reply whose items is not an array is treated like an empty list. Both end in a hint on
    // standard output and no error status, since an enabled add-on need not have a service to
    // open.
    if (!items.is_array() || items.empty()) {
        std::cout << fmt::format("\nThis addon does not have an endpoint defined for the 'addons open' "
                                 "command\nYou can add one by annotating a service with the label {}:{}\n",
                                 label, name);
        return {};
    }
    for (const auto& item : items) {
        // Each service is tried; one that never becomes ready does not stop the next.
        (void)service::WaitAndMaybeOpenService(**api, ns, lib::kube::objectName(item), flags.format,
                                               flags.urlMode, flags.https);
    }
    return {};
}

std::unique_ptr<Command> makeOpenCommand() {
    // The fields are registered as flag targets below and read when the handler runs, long after
    // this function has returned. The handler's copy of the shared pointer keeps them alive;
    // capturing a plain reference would dangle.
    auto flags = std::make_shared<OpenFlags>();
    auto open = std::make_unique<Command>(CommandInfo{
        .use = "open ADDON_NAME",
        .shortHelp = nameHelp("Opens", "open", "dashboard"),
        .longHelp = nameHelp("Opens", "open", "dashboard"),
        .run =
            [flags](Command&, const Args& args) {
                // Comes before the operand count, so with a bad format and a missing name it is
                // the format that gets reported. Neither mistake gets as far as opening a VM
                // client.
                if (Exit pre = checkURLFormat(flags->format); !pre) {
                    return pre;
                }
                if (args.size() != 1) {
                    return usage(std::cerr, "usage: tessmoor addons open ADDON_NAME");
                }
                return openAddon(*flags, args[0]);
            },
    });
    open->flags().addBool(flags->urlMode, "url", 0, false,
                          "Display the kubernetes addons URL in the CLI instead of opening it in the default "
                          "browser");
    open->flags().addBool(flags->https, "https", 0, false, "Open the addons URL with https instead of http");
    open->persistentFlags().addString(flags->format, "format", 0, defaultURLFormat,
                                      "Format to output addons URL in.  This format will be applied to each "
                                      "url individually and they will be printed one at a time.");
    return open;
}

std::unique_ptr<Command> makeListCommand() {
    // Shared with the handler for the same reason as the flags in makeOpenCommand: the text is
    // read only when the command runs.
    auto format = std::make_shared<std::string>();
    auto list = std::make_unique<Command>(CommandInfo{
        .use = "list",
        .shortHelp = "Lists all available tessmoor addons as well as there current status (enabled/disabled)",
        .longHelp = "Lists all available tessmoor addons as well as there current status (enabled/disabled)",
        .run =
            [format](Command&, const Args& args) {
                if (!args.empty()) {
                    return usage(std::cerr, "usage: tessmoor addons list");
                }
                return addonList(*format);
            },
    });
    list->flags().addString(*format, "format", 0, defaultListFormat,
                            "Go template format string for the addon list output.  The format for Go "
                            "templates can be found here: https://golang.org/pkg/text/template/\nFor the "
                            "list of accessible variables for the template, see the struct values here: "
                            "AddonListTemplate (fields AddonName and AddonStatus)");
    return list;
}

// Builds the commands that take just an add-on's name and no flags of their own. COMMAND appears
// in both the usage and the help, so the two cannot drift apart.
std::unique_ptr<Command> makeNamedCommand(std::string_view command, std::string_view heading,
                                          std::string_view example, lib::cli::Handler run) {
    const std::string help = nameHelp(heading, command, example);
    return std::make_unique<Command>(CommandInfo{
        .use = fmt::format("{} ADDON_NAME", command),
        .shortHelp = help,
        .longHelp = help,
        .run = std::move(run),
    });
}

} // namespace

Exit addonList(std::string_view format) {
    for (const auto& [name, addon] : assets::Addons()) {
        auto enabled = assets::IsEnabled(addon);
        // The first state that cannot be read ends the whole listing with status 1; lines of
        // earlier add-ons have already been printed and flushed.
        if (!enabled) {
            std::cerr << enabled.error().message() << "\n";
            return exitWith(1);
        }
        auto line = renderOrLog("list", format,
                                {{"AddonName", name}, {"AddonStatus", *enabled ? "enabled" : "disabled"}});
        if (!line) {
            return exitWith(1);
        }
        std::cout << *line << std::flush;
    }
    return {};
}

std::unique_ptr<Command> makeAddonsCommand(const Machine& machine) {
    auto addons = std::make_unique<Command>(CommandInfo{
        .use = "addons SUBCOMMAND [flags]",
        .shortHelp = "Modify tessmoor's kubernetes addons",
        .longHelp = "addons modifies tessmoor addons files using subcommands like \"tessmoor addons enable "
                    "heapster\"",
        .run = printHelp,
    });
    addons->addCommand(makeListCommand());
    addons->addCommand(makeNamedCommand("configure", "Configures", "registry-creds", configureCmd));
    // MACHINE is captured by value here and for enable, because the handlers outlive this
    // function's reference parameter.
    addons->addCommand(
        makeNamedCommand("disable", "Disables", "dashboard", [machine](Command&, const Args& a) {
            return setAddon(machine, a, "disable", "false");
        }));
    addons->addCommand(makeNamedCommand("enable", "Enables", "dashboard", [machine](Command&, const Args& a) {
        return setAddon(machine, a, "enable", "true");
    }));
    addons->addCommand(makeOpenCommand());
    return addons;
}

} // namespace tessmoor::cmd::config
