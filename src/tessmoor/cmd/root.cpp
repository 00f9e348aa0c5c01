#include "tessmoor/cmd/root.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "lib/log/vlog.h"
#include "lib/registry/registry.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cmd {

namespace {

struct RootFlags {
    bool showProvisioningLogs = false;
    bool useVendoredDriver = false;
    std::string profile;
};

RootFlags& rootFlags() {
    static RootFlags flags;
    return flags;
}

std::vector<std::string>& dirList() {
    static std::vector<std::string> list;
    return list;
}

constexpr const char* settingsWhiteList[] = {"v", "alsologtostderr", "log_dir"};

lib::registry::FlagBinding binding(lib::cli::Flag& flag) {
    lib::cli::Flag* f = &flag;
    return {[f] { return f->changed; }, [f] { return f->value->str(); }, [f] { return f->defValue; },
            f->value->type()};
}

// Every missing parent too; the mode is narrowed by the umask as usual.
lib::errors::Status makeDirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return lib::errors::fail("mkdir {}: {}", path, ec.message());
    }
    return {};
}

} // namespace

lib::cli::Command& RootCmd() {
    static lib::cli::Command root(lib::cli::CommandInfo{
        .use = "tessmoor",
        .shortHelp = "Tessmoor is a tool for managing local Kubernetes clusters.",
        .longHelp = "Tessmoor is a CLI tool that provisions and manages single-node Kubernetes clusters "
                    "optimized for development workflows.",
        .example = "",
        .persistentPreRun = rootPreRun,
        .run = nullptr,
    });
    // A failed command ends as a fatal entry of the numeric-verbosity logger did.
    root.setErrorReporter([](const lib::errors::Error& e) {
        lib::vlog::write(lib::vlog::Severity::Fatal, e.message(), std::source_location::current());
    });
    return root;
}

const std::vector<std::string>& dirs() {
    return dirList();
}

bool& enableUpdateNotification() {
    static bool enabled = true;
    return enabled;
}

void init() {
    dirList() = tessmoor::constants::LocalClusterFolders();

    auto& root = RootCmd();
    auto& pf = root.persistentFlags();
    auto& f = rootFlags();
    if (pf.lookup("profile") == nullptr) {
        pf.addBool(f.showProvisioningLogs, "show-provisioning-logs", 0, false,
                   "Deprecated: use --v=3 or higher to show the VM provisioning logs");
        pf.addBool(f.useVendoredDriver, "use-vendored-driver", 0, false,
                   "Use the vendored in drivers instead of RPC");
        pf.addString(
            f.profile, "profile", 'p', "tmoorpelorn",
            "The name of the tessmoor VM being used.  \n\tThis can be modified to allow for multiple "
            "tessmoor instances to be run independently");
    }

    lib::vlog::addFlagsTo(lib::cli::globalFlags());

    auto& registry = lib::registry::global();
    for (const char* name : {"show-provisioning-logs", "use-vendored-driver", "profile"}) {
        registry.bindFlag(name, binding(*pf.lookup(name)));
    }
    lib::cli::onInitialize(initConfig);
}

void initConfig() {
    auto& registry = lib::registry::global();
    const std::string& file = constants::ConfigFile();
    if (!file.empty()) {
        registry.setConfigFile(file);
    }
    if (auto st = registry.readInConfig(); !st) {
        lib::vlog::warningf("Error reading config file at {}: {}", file, st.error().message());
    }
    setupSettingsRegistry();
}

void setupSettingsRegistry() {
    auto& registry = lib::registry::global();
    registry.setEnvPrefix("TESSMOOR");
    registry.setEnvKeyReplacer("-", "_");
    registry.automaticEnv();
    registry.setDefault("WantUpdateNotification", true);
    registry.setDefault("ReminderWaitPeriodInHours", 24);
    registry.setDefault("WantReportError", false);
    registry.setDefault("WantReportErrorPrompt", true);
    registry.setDefault("WantKubectlDownloadMsg", true);
    setFlagsUsingSettings();
}

void setFlagsUsingSettings() {
    auto& registry = lib::registry::global();
    for (const char* name : settingsWhiteList) {
        lib::cli::Flag* flag = lib::cli::globalFlags().lookup(name);
        if (flag == nullptr) {
            continue;
        }
        registry.setDefault(name, flag->defValue);
        if (flag->changed) {
            registry.set(name, flag->value->str());
        }
        // A value the flag cannot take is ignored; the flag keeps what it had.
        (void)flag->value->set(registry.getString(name));
    }
}

lib::cli::Exit rootPreRun(lib::cli::Command&, const std::vector<std::string>&) {
    for (const auto& dir : dirs()) {
        if (auto st = makeDirs(dir); !st) {
            lib::vlog::fatalf("Error creating tessmoor directory: {}", st.error().message());
        }
    }
    if (lib::registry::global().getBool("show-provisioning-logs")) {
        std::cout << "\nThe --show-provisioning-logs flag is deprecated.\n"
                  << "Use --v=3 to show the VM provisioning logs, and --v=7 for their debug-level logs.\n\n";
    }
    return {};
}

} // namespace tessmoor::cmd
