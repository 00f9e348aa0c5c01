#include "local/start.h"

#include <iostream>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "lib/kube/base64.h"
#include "lib/kube/client.h"
#include "lib/log/log.h"
#include "manifests/manifests.h"
#include "project/project_config.h"
#include "tessmoor/cmd/start.h"
#include "tessmoor/config/config.h"
#include "util/ssh_command.h"

namespace pelornctl::local {

namespace {

using lib::cli::Exit;
using lib::cli::exitWith;
using lib::log::Level;

// The tool's context for the local cluster; fixed, whatever the local cluster's profile.
constexpr std::string_view LocalContext = "tmoorpelorn";
constexpr std::string_view AdminPasswordKey = "auth.admin.password";

Exit logged(Level level, const lib::errors::Error& error) {
    lib::log::write(level, error.message());
    return exitWith(1);
}

// What the settings and the manifests report is printed, as the user is to read it.
Exit printed(std::string_view text) {
    std::cout << text << std::flush;
    return exitWith(1);
}

// Closes the command's VM API client when the handler returns.
struct ClientCloser {
    tessmoor::machine::API& api;
    ~ClientCloser() { (void)api.Close(); }
};

// The VM's address as the driver of the local VM reports it.
lib::errors::Result<std::string> vmAddress(tessmoor::machine::API& api) {
    auto host = api.Load(tessmoor::config::GetMachineName());
    if (!host) {
        return std::unexpected(host.error());
    }
    if (!host->Driver) {
        return lib::errors::fail("the VM record has no driver");
    }
    return host->Driver->GetIP();
}

// Creates MANIFEST through RESOURCE, in the namespace the manifest gives. A manifest the tool lacks is
// printed; a refused creation is logged at LEVEL.
Exit create(const lib::kube::ResourceClient& resource, lib::errors::Result<lib::kube::Object> manifest,
            Level level = Level::Error) {
    if (!manifest) {
        return printed(manifest.error().message() + "\n");
    }
    if (auto made = resource.create(std::move(*manifest)); !made) {
        return logged(level, made.error());
    }
    return {};
}

Exit waited(const lib::errors::Status& wait) {
    if (!wait) {
        return logged(Level::Error, wait.error());
    }
    return {};
}

// The admin password, newly generated or as stored, kept in the settings. It is shown only in the console
// block, never logged.
Exit storePassword(project::ProjectConfig& project, bool generate) {
    if (auto password = project.SetPassword(generate); !password) {
        return printed(password.error().message() + " \n");
    }
    return {};
}

// The project secret with the new admin password. Every refusal ends the command: the platform cannot
// start without its secret, and a passed-over failure would only show later as a stalled wait.
Exit createSecret(project::ProjectConfig& project, const lib::kube::Client& client) {
    lib::log::info("Creating Pelorn Project Secrets...");
    auto secret = manifests::FetchSecret(project.ManifestPath + "/project-secrets.yaml");
    if (!secret) {
        return printed(secret.error().message() + "\n");
    }
    if (auto stored = storePassword(project, true); !stored) {
        return stored;
    }
    auto& data = (*secret)["data"];
    if (!data.is_object()) {
        data = lib::kube::Object::object();
    }
    data[std::string(AdminPasswordKey)] = lib::kube::base64Encode(project.AdminPassword);
    return create(client.secrets(""), std::move(secret));
}

// The platform's objects in the order they depend on each other, with the waits for what the cluster and
// the platform's controller make of them.
Exit installPlatform(project::ProjectConfig& project, const lib::kube::Client& client,
                     const project::WaitOptions& wait) {
    project.GetManifestPath();
    const std::string& path = project.ManifestPath;
    const std::string built = path + "/v" + project.BuildVersion;
    if (auto made = createSecret(project, client); !made) {
        return made;
    }
    lib::log::info("Creating Pelorn Project Conf...");
    if (auto made = create(client.configMaps(""), manifests::FetchConfigMap(path + "/project-conf.yaml"));
        !made) {
        return made;
    }
    lib::log::info("Creating Pelorn Namespace...");
    if (auto made = create(client.namespaces(),
                           manifests::FetchNamespace("pkg/manifests/pelorn-namespace.yaml"), Level::Info);
        !made) {
        return made;
    }
    lib::log::info("Creating Controller Config...");
    if (auto made =
            create(client.configMaps(""), manifests::FetchConfigMap(path + "/controller-configmap.yaml"));
        !made) {
        return made;
    }
    lib::log::info("Waiting for Namespace pelorn service account to be created...");
    if (auto ready = waited(project.WatchServiceAccount(wait)); !ready) {
        return ready;
    }
    lib::log::info("Creating Platform init...");
    if (auto made = create(client.pods(""), manifests::FetchPod(built + "/platform-init.yaml")); !made) {
        return made;
    }
    lib::log::info("Watching Project status to be Initialised");
    if (auto ready = waited(project.WatchProjectStatus("init", "Initialised", wait)); !ready) {
        return ready;
    }
    lib::log::info("Creating Platform sync...");
    if (auto made = create(client.deployments(""), manifests::FetchDeployment(built + "/platform-sync.yaml"));
        !made) {
        return made;
    }
    lib::log::info("Watching Project status to be Synced...");
    return waited(project.WatchProjectStatus("sync", "Synced", wait));
}

// The VM's address into the gateway, the public host name into its domains, then the console block.
Exit refreshGateway(const project::ProjectConfig& project, std::string_view address) {
    if (auto ok = project.CheckAndReplaceIP(address); !ok) {
        return printed(ok.error().message() + "\n");
    }
    return {};
}

// Waits for the cluster's DNS, then installs the platform, or, when it reports its status already, only
// refreshes the VM's address in its configuration.
Exit installOrRefresh(const StartDeps& deps, project::ProjectConfig& project, const lib::kube::Client& client,
                      const std::string& address) {
    if (auto domain = project.SetDomain(address); !domain) {
        return logged(Level::Error, domain.error());
    }
    lib::log::info("Waiting for kube-dns deployment to be running");
    if (auto dns = waited(project.WatchKubeDeployment(deps.wait)); !dns) {
        return dns;
    }
    auto installed = project.IsProjectStatusExists();
    if (!installed) {
        return logged(Level::Error, installed.error());
    }

    if (*installed) {
        lib::log::info("Pelorn Project Status Found.Skipping init process.");
        if (auto stored = storePassword(project, false); !stored) {
            return stored;
        }
        return refreshGateway(project, address);
    }

    if (auto made = deps.executeSSHCommand(dataFolderCommands()); !made) {
        return made;
    }
    if (auto done = installPlatform(project, client, deps.wait); !done) {
        return done;
    }
    return refreshGateway(project, address);
}

} // namespace

std::vector<std::string> dataFolderCommands() {
    return {"sudo mkdir /data/pelorn-data", "sudo mkdir /data/pelorn-data/postgres",
            "sudo mkdir /data/pelorn-data/filestore"};
}

StartDeps defaultStartDeps() {
    return StartDeps{
        .runStart = tessmoor::cmd::RunStart,
        .newAPIClient = [] { return tessmoor::machine::NewAPIClient(); },
        .executeSSHCommand = util::ExecuteSSHCommand,
    };
}

std::unique_ptr<lib::cli::Command> StartCmd(StartDeps deps) {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "start",
        .shortHelp = "Starts local pelorn project",
        .longHelp = "TODO",
        .run =
            [deps = std::move(deps)](lib::cli::Command& command, const std::vector<std::string>& args) {
                return runStart(deps, command, args);
            },
    });
}

Exit runStart(const StartDeps& deps, lib::cli::Command& command, const std::vector<std::string>& args) {
    lib::log::info("Starting VM");
    if (auto started = deps.runStart(command, args); !started) {
        return started;
    }
    (void)config::Set("currentContext", LocalContext);

    project::ProjectConfig project;
    if (auto context = project.SetContext(); !context) {
        return lib::cli::failure(context.error());
    }
    auto client = project.client();
    if (!client) {
        return lib::cli::failure(client.error());
    }

    lib::log::info("Fetching Tessmoor ip...");
    auto api = deps.newAPIClient();
    if (!api) {
        lib::log::error("Error getting client: " + api.error().message());
        return exitWith(1);
    }
    ClientCloser closer{**api};
    auto address = vmAddress(**api);
    if (!address) {
        lib::log::error("Error getting client: " + address.error().message());
        return exitWith(1);
    }

    return installOrRefresh(deps, project, *client, *address);
}

} // namespace pelornctl::local
