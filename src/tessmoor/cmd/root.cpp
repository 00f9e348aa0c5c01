/*
 * Builds the layer's root command and ties its flags to the settings registry. init() binds the
 * root's flags at their defaults, and makeRootCommand() rebinds the same names to the live flags
 * of the tree it builds. When a command runs, initConfig() reads the settings file, sets up the
 * environment rules and defaults, and brings the logging flags in line. One Layer object is shared
 * by the tree's closures and the registry bindings, so the flags' storage lives as long as either
 * needs it.
 */
#include "tessmoor/cmd/root.h"

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "lib/log/vlog.h"
#include "lib/process/run.h"
#include "lib/registry/registry.h"
#include "tessmoor/cmd/completion.h"
#include "tessmoor/cmd/config/addons.h"
#include "tessmoor/cmd/config/commands.h"
#include "tessmoor/cmd/dashboard.h"
#include "tessmoor/cmd/delete.h"
#include "tessmoor/cmd/docker_env.h"
#include "tessmoor/cmd/ip.h"
#include "tessmoor/cmd/k8s_versions.h"
#include "tessmoor/cmd/logs.h"
#include "tessmoor/cmd/mount.h"
#include "tessmoor/cmd/service.h"
#include "tessmoor/cmd/ssh.h"
#include "tessmoor/cmd/ssh_key.h"
#include "tessmoor/cmd/start.h"
#include "tessmoor/cmd/status.h"
#include "tessmoor/cmd/stop.h"
#include "tessmoor/cmd/update_context.h"
#include "tessmoor/cmd/util/host.h"
#include "tessmoor/cmd/version.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cmd {

namespace {

// What the layer's commands share: the root's flags, the folders of the pre-run, and the switch the
// layer's version command clears so it prints no update notice.
struct Layer {
    bool showProvisioningLogs = false;
    bool useVendoredDriver = false;
    std::string profile;
    std::vector<std::string> dirs;
    bool enableUpdateNotification = true;
};

// The layer's sub-commands, in the order they are attached.
using Factory = std::unique_ptr<lib::cli::Command> (*)(const std::shared_ptr<Layer>&);
// A command that needs nothing of the layer.
template <std::unique_ptr<lib::cli::Command> (*make)()>
std::unique_ptr<lib::cli::Command> plain(const std::shared_ptr<Layer>&) {
    // The maker is a template argument, so each use is a function of its own with Factory's
    // signature and needs no capture.
    return make();
}
std::unique_ptr<lib::cli::Command> makeConfig(const std::shared_ptr<Layer>&) {
    return config::makeConfigCommand(config::vmMachine());
}
std::unique_ptr<lib::cli::Command> makeAddons(const std::shared_ptr<Layer>&) {
    return config::makeAddonsCommand(config::vmMachine());
}
std::unique_ptr<lib::cli::Command> makeProfile(const std::shared_ptr<Layer>&) {
    return config::makeProfileCommand(config::vmMachine());
}
std::unique_ptr<lib::cli::Command> makeMount(const std::shared_ptr<Layer>&) {
    // Hands over a maker, not a client: none is created while the tree is being built.
    return makeMountCommand([] { return machine::NewAPIClient(); });
}
std::unique_ptr<lib::cli::Command> makeVersion(const std::shared_ptr<Layer>& layer) {
    // The closure shares ownership of the layer, so the switch stays valid for as long as the
    // command can run.
    return makeVersionCommand([layer] { layer->enableUpdateNotification = false; });
}
// Lambdas without captures convert to the function pointers that Factory asks for. They also let a
// maker's default arguments apply, as for makeServiceCommand, which a pointer to the maker itself
// would lose.
constexpr Factory commandTable[] = {
    plain<makeCompletionCommand>,
    [](const std::shared_ptr<Layer>&) { return makeDashboardCommand(); },
    [](const std::shared_ptr<Layer>&) { return makeDeleteCommand(); },
    [](const std::shared_ptr<Layer>&) { return makeDockerEnvCommand(); },
    plain<makeGetK8sVersionsCommand>,
    [](const std::shared_ptr<Layer>&) { return makeIpCommand(); },
    [](const std::shared_ptr<Layer>&) { return makeLogsCommand(); },
    makeMount,
    makeConfig,
    makeAddons,
    makeProfile,
    [](const std::shared_ptr<Layer>&) { return makeServiceCommand(); },
    plain<makeSshKeyCommand>,
    [](const std::shared_ptr<Layer>&) { return makeSshCommand(); },
    [](const std::shared_ptr<Layer>&) { return makeStartCommand(); },
    [](const std::shared_ptr<Layer>&) { return makeStatusCommand(); },
    [](const std::shared_ptr<Layer>&) { return makeStopCommand(); },
    [](const std::shared_ptr<Layer>&) { return makeUpdateContextCommand(); },
    makeVersion,
};

// The only global flags that the settings file or the environment can change; others, such as
// vmodule, are left alone by setFlagsUsingSettings.
constexpr const char* settingsWhiteList[] = {"v", "alsologtostderr", "log_dir"};
// Both init() and makeRootCommand() look these names up among the flags of addRootFlags, so a name
// listed here must be added there too.
constexpr const char* boundFlags[] = {"show-provisioning-logs", "use-vendored-driver", "profile"};
constexpr std::string_view defaultProfile = "tmoorpelorn";
#ifdef _WIN32
constexpr std::string_view hostOS = "windows";
#else
constexpr std::string_view hostOS = "linux";
#endif

// The binding holds the flag and the layer whose member the flag writes, so it stays sound after the
// tree is gone.
lib::registry::FlagBinding binding(const std::shared_ptr<lib::cli::Flag>& flag,
                                   std::shared_ptr<Layer> layer) {
    std::string type = flag->value->type();
    // The getters read the flag each time they are asked, so a value parsed after the binding
    // still reaches the registry; only the type is copied now.
    return {[flag] { return flag->changed; }, [flag, layer = std::move(layer)] { return flag->value->str(); },
            [flag] { return flag->defValue; }, std::move(type)};
}

// Every missing parent too; the mode is narrowed by the umask as usual.
lib::errors::Status makeDirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // The return value would not do as a test: create_directories also returns false, without an
    // error, when the folder exists already. A plain file in the way does set ec.
    if (ec) {
        return lib::errors::fail("mkdir {}: {}", path, ec.message());
    }
    return {};
}

lib::cli::Exit preRun(const Layer& layer) {
    // Stops at the first folder that cannot be made, which ends the command before it runs;
    // folders made earlier stay.
    for (const auto& dir : layer.dirs) {
        if (auto st = makeDirs(dir); !st) {
            return lib::cli::failure(lib::errors::Error(
                fmt::format("Error creating tessmoor directory: {}", st.error().message())));
        }
    }
    // Asked of the registry rather than of the layer, so the notice also appears when the settings
    // file or TESSMOOR_SHOW_PROVISIONING_LOGS turns the flag on.
    if (lib::registry::global().getBool("show-provisioning-logs")) {
        std::cout << "\nThe --show-provisioning-logs flag is deprecated.\n"
                  << "Use --v=3 to show the VM provisioning logs, and --v=7 for their debug-level logs.\n\n";
    }
    util::MaybePrintKubectlDownloadMsg(hostOS, std::cerr, lib::process::lookPath);
    return {};
}

// The flags write into the members of LAYER, which must therefore live for as long as a flag may
// still be set.
void addRootFlags(lib::cli::FlagSet& flags, Layer& layer) {
    flags.addBool(layer.showProvisioningLogs, "show-provisioning-logs", 0, false,
                  "Deprecated: use --v=3 or higher to show the VM provisioning logs");
    flags.addBool(layer.useVendoredDriver, "use-vendored-driver", 0, false,
                  "Use the vendored in drivers instead of RPC");
    flags.addString(layer.profile, "profile", 'p', defaultProfile,
                    "The name of the tessmoor VM being used.  \n\tThis can be modified to allow for multiple "
                    "tessmoor instances to be run independently");
}

} // namespace

std::unique_ptr<lib::cli::Command> makeRootCommand() {
    auto layer = std::make_shared<Layer>();
    // Copied when the tree is built; paths that change later do not reach this tree's preRun.
    layer->dirs = constants::localClusterFolders();
    auto root = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "tessmoor",
        .shortHelp = "Tessmoor is a tool for managing local Kubernetes clusters.",
        .longHelp = "Tessmoor is a CLI tool that provisions and manages single-node Kubernetes clusters "
                    "optimized for development workflows.",
        .persistentPreRun = [layer](lib::cli::Command&,
                                    const std::vector<std::string>&) { return preRun(*layer); },
    });
    // A failed command ends as a fatal entry of the numeric-verbosity logger did.
    root->setErrorReporter([](const lib::errors::Error& e) {
        lib::vlog::write(lib::vlog::Severity::Fatal, e.message(), std::source_location::current());
    });
    // Runs when a command is executed, so building a tree reads no settings.
    root->addInitializer(initConfig);
    addRootFlags(root->persistentFlags(), *layer);
    for (const char* name : boundFlags) {
        // A new binding replaces the earlier one of that name, so after several roots the registry
        // follows the last one built.
        lib::registry::global().bindFlag(name, binding(root->persistentFlags().record(name), layer));
    }
    for (Factory make : commandTable) {
        root->addCommand(make(layer));
    }
    return root;
}

void init() {
    lib::vlog::addFlagsTo(lib::cli::globalFlags());
    // Until a root is built, the registry sees the root's flags as never given, at their defaults.
    lib::cli::FlagSet defaults;
    // Storage for the flags during this function only; the bindings below copy the default texts
    // and keep no reference to it.
    Layer unbound;
    addRootFlags(defaults, unbound);
    for (const char* name : boundFlags) {
        const lib::cli::Flag& flag = *defaults.lookup(name);
        // Reported as never changed, so the environment and the settings file win and the default
        // is the last resort: "profile" gives "tmoorpelorn" when neither names one.
        lib::registry::global().bindFlag(name, {[] { return false; }, [def = flag.defValue] { return def; },
                                                [def = flag.defValue] { return def; }, flag.value->type()});
    }
    // The tool's own local start runs the start routine without building a root, and the routine reads
    // every input through the registry: its flags are bound here, never parsed, so by their defaults.
    (void)makeStartCommand();
}

void initConfig() {
    auto& registry = lib::registry::global();
    const std::string& file = constants::ConfigFile();
    if (!file.empty()) {
        registry.setConfigFile(file);
    }
    // A file that cannot be read is only a warning, so commands also work before any setting was
    // saved; the environment and the defaults still apply.
    if (auto st = registry.readInConfig(); !st) {
        lib::vlog::warningf("Error reading config file at {}: {}", file, st.error().message());
    }
    setupSettingsRegistry();
}

void setupSettingsRegistry() {
    auto& registry = lib::registry::global();
    // These rules turn a setting's name into a variable: "disk-size" is read from
    // TESSMOOR_DISK_SIZE.
    registry.setEnvPrefix("TESSMOOR");
    registry.setEnvKeyReplacer("-", "_");
    registry.automaticEnv();
    registry.setDefault("WantUpdateNotification", true);
    registry.setDefault("ReminderWaitPeriodInHours", 24);
    registry.setDefault("WantReportError", false);
    registry.setDefault("WantReportErrorPrompt", true);
    registry.setDefault("WantKubectlDownloadMsg", true);
    // Comes last because it looks values up in the registry, which finds TESSMOOR_V only once the
    // environment rules above are set.
    setFlagsUsingSettings();
}

// Values go both ways: a flag given on the command line is written to the registry, then the
// registry's answer is written to the flag. That last step bypasses the flag set and leaves
// `changed` as it was, so a value taken from the settings is not mistaken for a given one on the
// next run.
void setFlagsUsingSettings() {
    auto& registry = lib::registry::global();
    for (const char* name : settingsWhiteList) {
        lib::cli::Flag* flag = lib::cli::globalFlags().lookup(name);
        if (flag == nullptr) {
            continue;
        }
        // Makes the lookup below return the flag's own default when no other source names a value.
        registry.setDefault(name, flag->defValue);
        // An explicit value outranks the other sources: with TESSMOOR_V=7 and v given as 2, the
        // verbosity becomes 2.
        if (flag->changed) {
            registry.set(name, flag->value->str());
        }
        // A value the flag cannot take is ignored; the flag keeps what it had.
        (void)flag->value->set(registry.getString(name));
    }
}

} // namespace tessmoor::cmd
