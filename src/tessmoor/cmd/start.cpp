/*
 * Turns settings and list flags into a running local cluster. makeStartCommand declares the flags
 * and binds each to the global registry; its handler copies the list values into StartOptions and
 * calls runStart. That checks the disk size and the Kubernetes version before anything touches the
 * VM, starts the host with retries, and passes it to bringUp for the remaining steps. Helpers that
 * may stop the start return an optional Exit: empty means go on, a value is the status to end
 * with. Scalar inputs are read from the registry by name, so the flags must be bound before a
 * start runs.
 */
#include "tessmoor/cmd/start.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "constants/installation.h"
#include "lib/files/replace.h"
#include "lib/log/vlog.h"
#include "lib/process/run.h"
#include "lib/registry/registry.h"
#include "lib/text/strings.h"
#include "lib/units/size.h"
#include "tessmoor/cluster/bringup.h"
#include "tessmoor/cluster/host.h"
#include "tessmoor/cmd/report_error.h"
#include "tessmoor/cmd/util/chown.h"
#include "tessmoor/config/config.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/kubeconfig/kubeconfig.h"
#include "tessmoor/kubernetes_versions/kubernetes_versions.h"
#include "tessmoor/machine/machine.h"
#include "tessmoor/util/downloader.h"
#include "tessmoor/util/retry.h"

namespace tessmoor::cmd {
namespace {

using lib::cli::Exit;
using lib::errors::Error;
using lib::errors::Status;
using namespace std::chrono_literals;

// An inclusive limit in decimal megabytes: 2000 passes, 1999 does not.
constexpr std::int64_t minimumDiskSizeMB = 2000;
// Kept as text because it is only ever spliced into the server address.
constexpr std::string_view apiServerPort = "8443";
#ifdef _WIN32
constexpr char pathListSeparator = ';';
#else
constexpr char pathListSeparator = ':';
#endif

constexpr const char* noneDriverWarning =
    "===================\nWARNING: IT IS RECOMMENDED NOT TO RUN THE NONE DRIVER ON PERSONAL WORKSTATIONS\n"
    "\tThe 'none' driver will run an insecure kubernetes apiserver as root that may leave the host "
    "vulnerable to CSRF attacks\n";
// Printed only when CHANGE_TESSMOOR_NONE_USER is unset or empty; the warning above is printed on
// every successful start with the 'none' driver.
constexpr const char* noneDriverMoveFiles =
    "When using the none driver, the kubectl config and credentials generated will be root owned and will "
    "appear in the root home directory.\nYou will need to move the files to the appropriate location and "
    "then set the correct permissions.  An example of this is below:\n"
    "\tsudo mv /root/.kube $HOME/.kube # this will overwrite any config you have.  You may have to append "
    "the file contents manually\n\tsudo chown -R $USER $HOME/.kube\n\tsudo chgrp -R $USER $HOME/.kube\n\n"
    "    sudo mv /root/.tessmoor $HOME/.tessmoor # this will overwrite any config you have.  You may have "
    "to append the file contents manually\n\tsudo chown -R $USER $HOME/.tessmoor\n\tsudo chgrp -R $USER "
    "$HOME/.tessmoor\nThis can also be done automatically by setting the env var "
    "CHANGE_TESSMOOR_NONE_USER=true";

// What the flags write; nothing reads these but the registry's bindings and, for the lists, the handler.
struct StartFlags {
    // runStart gets the scalar values as settings by flag name, so a new field here also needs its
    // flag in addStartFlags and a lookup under exactly that name.
    bool keepContext = false;
    bool mount = false;
    std::string mountString, isoURL, vmDriver;
    int memory = 0;
    int cpus = 0;
    std::string diskSize, hostOnlyCIDR, hypervVirtualSwitch, kvmNetwork, xhyveDiskDriver, apiServerName,
        dnsDomain, kubernetesVersion, containerRuntime, networkPlugin, featureGates;
    StartLists lists;
    // Held by shared pointer because addVar takes the value object itself, where the other add
    // calls are given a plain field to write.
    std::shared_ptr<tessmoor::util::ExtraOptionSlice> extraOptions =
        std::make_shared<tessmoor::util::ExtraOptionSlice>();
};

std::string driversText() {
    std::string text = "[";
    for (std::string_view d : constants::SupportedVMDrivers) {
        // The opening bracket makes the size 1, so a larger size means a driver is already in the
        // text and a space is due: two drivers a and b give "[a b]".
        text += (text.size() > 1 ? " " : "") + std::string(d);
    }
    return text + "]";
}

std::string kubernetesVersionHelp() {
    return "The kubernetes version that the tessmoor VM will use (ex: v1.2.3) \n OR a URI which contains a "
           "stelland binary (ex: " +
           constants::StellandDownloadURLPrefix() + "v1.3.0/" +
           std::string(constants::StellandLinuxFilename) + ")";
}

// Ties each flag to a field of V, so V has to live as long as the flags can be parsed;
// makeStartCommand sees to that by sharing the record with the command's handler.
void addStartFlags(lib::cli::FlagSet& f, StartFlags& v) {
    f.addBool(v.keepContext, "keep-context", 0, false,
              "This will keep the existing kubectl context and will create a tessmoor context.");
    f.addBool(v.mount, "mount", 0, false,
              "This will start the mount daemon and automatically mount files into tessmoor");
    // DefaultMountDir() is called while the command is being built, as is DefaultIsoUrl() below,
    // so a later change to what they depend on does not alter these defaults.
    f.addString(v.mountString, "mount-string", 0, constants::DefaultMountDir() + ":/tessmoor-host",
                "The argument to pass the tessmoor mount command on start");
    f.addString(v.isoURL, "iso-url", 0, constants::DefaultIsoUrl(), "Location of the tessmoor iso");
    f.addString(v.vmDriver, "vm-driver", 0, "virtualbox", "VM driver is one of: " + driversText());
    f.addInt(v.memory, "memory", 0, 2048, "Amount of RAM allocated to the tessmoor VM");
    f.addInt(v.cpus, "cpus", 0, 2, "Number of CPUs allocated to the tessmoor VM");
    f.addString(
        v.diskSize, "disk-size", 0, "20g",
        "Disk size allocated to the tessmoor VM (format: <number>[<unit>], where unit = b, k, m or g)");
    f.addString(v.hostOnlyCIDR, "host-only-cidr", 0, "192.168.99.1/24",
                "The CIDR to be used for the tessmoor VM (only supported with Virtualbox driver)");
    f.addString(
        v.hypervVirtualSwitch, "hyperv-virtual-switch", 0, "",
        "The hyperv virtual switch name. Defaults to first found. (only supported with HyperV driver)");
    f.addString(v.kvmNetwork, "kvm-network", 0, "default",
                "The KVM network name. (only supported with KVM driver)");
    f.addString(v.xhyveDiskDriver, "xhyve-disk-driver", 0, "ahci-hd",
                "The disk driver to use [ahci-hd|virtio-blk] (only supported with xhyve driver)");
    f.addStringArray(v.lists.dockerEnv, "docker-env", 0, {},
                     "Environment variables to pass to the Docker daemon. (format: key=value)");
    f.addStringArray(v.lists.dockerOpt, "docker-opt", 0, {},
                     "Specify arbitrary flags to pass to the Docker daemon. (format: key=value)");
    f.addString(v.apiServerName, "apiserver-name", 0, "tessmoorCA",
                "The apiserver name which is used in the generated certificate for stelland/kubernetes.  "
                "This can be used if you want to make the apiserver available from outside the machine");
    f.addString(v.dnsDomain, "dns-domain", 0, "cluster.local",
                "The cluster dns domain name used in the kubernetes cluster");
    // The same default stands in StartLists, which is what RunStart uses without any flags; the
    // two have to be changed together.
    f.addStrings(v.lists.insecureRegistry, "insecure-registry", 0, {"10.0.0.0/24"},
                 "Insecure Docker registries to pass to the Docker daemon");
    f.addStrings(v.lists.registryMirror, "registry-mirror", 0, {},
                 "Registry mirrors to pass to the Docker daemon");
    // runStart compares the setting with this same constant to decide whether the release list is
    // needed.
    f.addString(v.kubernetesVersion, "kubernetes-version", 0, constants::DefaultKubernetesVersion,
                kubernetesVersionHelp());
    f.addString(v.containerRuntime, "container-runtime", 0, "", "The container runtime to be used");
    f.addString(v.networkPlugin, "network-plugin", 0, "", "The name of the network plugin");
    f.addString(v.featureGates, "feature-gates", 0, "",
                "A set of key=value pairs that describe feature gates for alpha/experimental features.");
    f.addVar(v.extraOptions, "extra-config", 0,
             "A set of key=value pairs that describe configuration that may be passed to different "
             "components.\n\t\tThe key should be '.' separated, and the first part before the dot is the "
             "component to apply the configuration to.\n\t\tValid components are: kubelet, apiserver, "
             "controller-manager, etcd, proxy, scheduler.");
}

// The binding holds the flag record, so it stays sound after the command is gone.
void bindToRegistry(const lib::cli::FlagSet& flags) {
    // Binds the flags present at this moment, so it has to run after addStartFlags. The closures
    // read the record when they are called, not when they are bound, which lets values parsed
    // later show through.
    flags.visitAll([&](lib::cli::Flag& flag) {
        auto record = flags.record(flag.name);
        lib::registry::global().bindFlag(
            flag.name, {[record] { return record->changed; }, [record] { return record->value->str(); },
                        [record] { return record->defValue; }, record->value->type()});
    });
}

// Everything a failing step needs to hand its error to the report.
class Steps {
public:
    // Only a reference is kept, so the options must outlive this object; in runStart they are the
    // caller's and the Steps is a local.
    explicit Steps(const StartOptions& options) : options_(options) {}

    // Logs PREFIX and the error, then the report; always status 1.
    Exit report(std::string_view prefix, const Error& err) const {
        lib::vlog::error(std::string(prefix) + err.message());
        return reportLogged(err);
    }
    // For callers that have already logged the failure in their own words, such as
    // startMountChild; going through report instead would log it twice.
    Exit reportLogged(const Error& err) const {
        return lib::cli::exitWith(
            reportCommandError(err, options_.layerRoot, *options_.out, *options_.clock));
    }
    std::ostream& out() const { return *options_.out; }

private:
    const StartOptions& options_;
};

std::string setting(std::string_view name) {
    return lib::registry::global().getString(name);
}

// A setting as a C++ int; values beyond its range count as none.
int intSetting(std::string_view name) {
    // A bare cast would wrap: 4294967298 would come out as 2 with a 32-bit int. The range test
    // turns it into 0 instead.
    long long v = lib::registry::global().getInt(name);
    return v < INT_MIN || v > INT_MAX ? 0 : static_cast<int>(v);
}

// Sets SIZEMB in every case, but the value is fit for machineConfig only when the result is empty.
// "20g" gives 20000 and passes.
std::optional<Exit> checkDiskSize(std::int64_t& sizeMB) {
    const std::string text = setting("disk-size");
    sizeMB = calculateDiskSizeInMB(text);
    // Unreadable text arrives here as 0, so "abc" logs two lines: the parse failure from
    // calculateDiskSizeInMB and then this one.
    if (sizeMB < minimumDiskSizeMB) {
        lib::vlog::errorf(
            "Error parsing disk size: Disk Size {}MB ({}) is too small, the minimum disk size is {}MB",
            sizeMB, text, minimumDiskSizeMB);
        return lib::cli::exitWith(1);
    }
    // The VM layer counts megabytes in an int: a larger size would come out as some other size.
    if (sizeMB > INT_MAX) {
        lib::vlog::errorf(
            "Error parsing disk size: Disk Size {}MB ({}) is too large, the maximum disk size is {}MB",
            sizeMB, text, INT_MAX);
        return lib::cli::exitWith(1);
    }
    return std::nullopt;
}

// Returns only when VERSION is in the release list.
std::optional<Exit> validateK8sVersion(const std::string& version, std::ostream& out) {
    // There are two ways to fail: a list that could not be had is an error and goes to the log,
    // while a version missing from a list that was read goes to OUT together with the versions on
    // offer.
    auto valid = kubernetes_versions::IsValidStellandVersion(version, kubernetes_versions::K8sReleasesURL());
    if (!valid) {
        lib::vlog::error("Error getting valid kubernetes versions " + valid.error().message());
        return lib::cli::exitWith(1);
    }
    if (!*valid) {
        out << "Invalid Kubernetes version.\n";
        kubernetes_versions::PrintKubernetesVersionsFromGCS(out);
        return lib::cli::exitWith(1);
    }
    return std::nullopt;
}

cluster::MachineConfig machineConfig(std::int64_t diskSizeMB, const StartLists& lists) {
    cluster::MachineConfig c;
    c.TessmoorISO = setting("iso-url");
    c.Memory = intSetting("memory");
    c.CPUs = intSetting("cpus");
    // The narrowing keeps the value, since checkDiskSize has already held it between 2000 and
    // INT_MAX. A caller that skips that check loses this guarantee.
    c.DiskSize = static_cast<int>(diskSizeMB);
    c.VMDriver = setting("vm-driver");
    c.XhyveDiskDriver = setting("xhyve-disk-driver");
    c.DockerEnv = lists.dockerEnv;
    c.InsecureRegistry = lists.insecureRegistry;
    c.RegistryMirror = lists.registryMirror;
    c.HostOnlyCIDR = setting("host-only-cidr");
    c.HypervVirtualSwitch = setting("hyperv-virtual-switch");
    c.KvmNetwork = setting("kvm-network");
    c.Downloader = std::make_shared<tessmoor::util::DefaultDownloader>();
    c.DockerOpt = lists.dockerOpt;
    return c;
}

// The node address is a parameter because it is known only once the VM runs; the extra options
// come from the parsed command line, and the rest are settings.
cluster::KubernetesConfig kubernetesConfig(const std::string& ip,
                                           const tessmoor::util::ExtraOptionSlice& extra) {
    cluster::KubernetesConfig k;
    k.KubernetesVersion = setting("kubernetes-version");
    k.APIServerName = setting("apiserver-name");
    k.DNSDomain = setting("dns-domain");
    k.FeatureGates = setting("feature-gates");
    k.ContainerRuntime = setting("container-runtime");
    k.NetworkPlugin = setting("network-plugin");
    k.NodeIP = ip;
    k.ExtraOptions = extra;
    return k;
}

// tcp://IP:2376 becomes https://IP:8443.
std::string clusterServerAddress(const std::string& url) {
    // Two literal replacements, with no parsing of the URL: a scheme or port other than these
    // passes through unchanged.
    std::string address = lib::text::replaceAll(url, "tcp://", "https://");
    return lib::text::replaceAll(address, ":2376", ":" + std::string(apiServerPort));
}

// The variable may hold a list of files, and only the first is written: "/a:/b" gives "/a" where
// the separator is a colon. With no separator find gives npos, and substr then takes the whole
// text. An unset or empty variable falls back to the default path.
std::string kubeconfigFile() {
    const char* env = std::getenv(std::string(constants::KubeconfigEnvVar).c_str());
    if (env == nullptr || *env == '\0') {
        return constants::KubeconfigPath();
    }
    const std::string_view list(env);
    return std::string(list.substr(0, list.find(pathListSeparator)));
}

// The program file as this process was started: its first argument, looked up on the search path when
// it names no folder.
lib::errors::Result<std::string> programAsStarted() {
    std::string first;
#ifdef _WIN32
    first = __argv != nullptr && __argv[0] != nullptr ? __argv[0] : "";
#else
    // The arguments in this file are separated by NUL bytes, so reading up to the first one gives
    // the program name. If the file cannot be opened, the name stays empty and the check below
    // reports it.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::getline(in, first, '\0');
#endif
    if (first.empty()) {
        return lib::errors::fail("the program's own name cannot be read");
    }
    auto path = lib::process::lookPath(first);
    if (!path) {
        return std::unexpected(path.error());
    }
    return path->string();
}

// Starts this same program again as `mount` and records its pid, without waiting for it to end.
// Each failure is logged here with its own wording, so the errors go on through reportLogged.
std::optional<Exit> startMountChild(const Steps& steps) {
    steps.out() << fmt::format("Setting up hostmount on {}...\n", setting("mount-string")) << std::flush;
    // From verbosity 8 up the child gets --v=1 and shares this process's output; at 7 or below it
    // gets --v=0 and its output is dropped.
    const bool verbose = lib::vlog::verbosity() >= 8;
    lib::process::Command child;
    auto program = programAsStarted();
    if (!program) {
        lib::vlog::errorf("Error running command tessmoor mount {}", program.error().message());
        return steps.reportLogged(program.error());
    }
    child.program = *program;
    child.args = {"mount", verbose ? "--v=1" : "--v=0", setting("mount-string")};
    child.env = {{"IS_TESSMOOR_CHILD_PROCESS", "true"}};
    child.stdinMode = lib::process::Input::Null;
    child.stdoutMode = verbose ? lib::process::Output::Inherit : lib::process::Output::Null;
    // Standard error follows whatever was chosen for standard output, so this line must stay after
    // that choice.
    child.stderrMode = child.stdoutMode;
    auto pid = lib::process::startLeftRunning(child);
    if (!pid) {
        lib::vlog::errorf("Error running command tessmoor mount {}", pid.error().message());
        return steps.reportLogged(pid.error());
    }
    // The pid is known only after the child has started, so the file is written last, as plain
    // decimal text.
    const std::string pidFile = constants::MakeTmoorPath({constants::MountProcessFileName});
    if (auto written = lib::files::replaceFile(pidFile, std::to_string(*pid), 0644); !written) {
        lib::vlog::errorf("Error writing mount process pid to file: {}", written.error().message());
        return steps.reportLogged(written.error());
    }
    return std::nullopt;
}

std::optional<Exit> noneDriverNotes(const Steps& steps) {
    steps.out() << noneDriverWarning << "\n";
    const char* change = std::getenv("CHANGE_TESSMOOR_NONE_USER");
    // Any non-empty value hides the manual instructions, not just "true". The ownership call below
    // is made in either case.
    if (change == nullptr || *change == '\0') {
        steps.out() << noneDriverMoveFiles << "\n";
    }
    const std::string dir = constants::GetTmoorpath();
    if (auto owned = util::MaybeChownDirRecursiveToTessmoorUser(dir); !owned) {
        lib::vlog::errorf("Error recursively changing ownership of directory {}: {}", dir,
                          owned.error().message());
        return steps.reportLogged(owned.error());
    }
    return std::nullopt;
}

// From the running VM on: files, certificates, the daemon, the kubeconfig, the mount child, the notes.
Exit bringUp(const Steps& steps, machine::API& api, lib::machine::Host& host,
             const cluster::MachineConfig& mc, const StartOptions& options) {
    // HOST must hold a started machine, because its driver is asked for an address at once. The
    // first step that returns an error ends the sequence, leaving the earlier steps' results in
    // place.
    auto& driver = *host.Driver;
    auto ip = driver.GetIP();
    if (!ip) {
        return steps.report("Error starting host: ", ip.error());
    }
    // One configuration serves the file update, the certificates and the daemon start, so the
    // three agree on names, version and node address.
    const auto k8s = kubernetesConfig(*ip, options.lists.extraOptions);
    // Each progress line is flushed before its step, so the user sees what is running while a slow
    // call is still at work.
    steps.out() << "Moving files into cluster...\n" << std::flush;
    if (auto s = cluster::UpdateCluster(driver, k8s, steps.out()); !s) {
        return steps.report("Error updating cluster: ", s.error());
    }
    steps.out() << "Setting up certs...\n" << std::flush;
    // The API server name and DNS domain given here are the same ones StartCluster gets; the
    // certificates are set up before the components start.
    if (auto s = cluster::SetupCerts(driver, k8s.APIServerName, k8s.DNSDomain); !s) {
        return steps.report("Error configuring authentication: ", s.error());
    }
    steps.out() << "Starting cluster components...\n" << std::flush;
    if (auto s = cluster::StartCluster(api, k8s); !s) {
        return steps.report("Error starting cluster: ", s.error());
    }
    steps.out() << "Connecting to cluster...\n" << std::flush;
    auto url = driver.GetURL();
    if (!url) {
        lib::vlog::error("Error connecting to cluster: " + url.error().message());
    }
    kubeconfig::KubeConfigSetup kcs;
    steps.out() << "Setting up kubeconfig...\n" << std::flush;
    const std::string file = kubeconfigFile();
    // The machine name is also the context name that the closing message tells the user to pass to
    // kubectl.
    kcs.ClusterName = tessmoor::config::GetMachineName();
    kcs.ClusterServerAddress = clusterServerAddress(url.value_or(""));
    // The kubeconfig setup is given the paths of these three files in the tessmoor folder, not
    // their contents.
    kcs.ClientCertificate = constants::MakeTmoorPath({"apiserver.crt"});
    kcs.CertificateAuthority = constants::MakeTmoorPath({"ca.crt"});
    kcs.ClientKey = constants::MakeTmoorPath({"apiserver.key"});
    kcs.KeepContext = lib::registry::global().getBool("keep-context");
    kcs.SetKubeConfigFile(file);
    if (auto s = kubeconfig::SetupKubeConfig(kcs); !s) {
        return steps.report("Error setting up kubeconfig: ", s.error());
    }
    // The mount child is started only after the kubeconfig has been written, so a mount failure
    // gives status 1 although the cluster is already set up.
    if (lib::registry::global().getBool("mount")) {
        if (auto end = startMountChild(steps)) {
            return *end;
        }
    }
    // With keep-context the user's current context was left alone, so the message has to name the
    // one to ask for.
    if (kcs.KeepContext) {
        steps.out() << fmt::format(
            "The local Kubernetes cluster has started. The kubectl context has not been "
            "altered, kubectl will require \"--context={}\" to use the local Kubernetes "
            "cluster.\n",
            kcs.ClusterName);
    } else {
        steps.out() << "Kubectl is now configured to use the cluster.\n";
    }
    // Comes last because it may change the owner of the whole tessmoor folder, which by now also
    // holds the mount child's pid file if there is one.
    if (mc.VMDriver == "none") {
        if (auto end = noneDriverNotes(steps)) {
            return *end;
        }
    }
    steps.out() << std::flush;
    return {};
}

} // namespace

// The division drops any remainder: "1999999b" gives 1 and "999999" gives 0. That second 0 is a
// valid size and is not logged, so the result alone does not tell a tiny size from unreadable
// text.
std::int64_t calculateDiskSizeInMB(std::string_view text) {
    auto bytes = lib::units::fromHumanSize(text);
    if (!bytes) {
        lib::vlog::errorf("Invalid disk size: {}", bytes.error().message());
        return 0;
    }
    return *bytes / 1'000'000;
}

// The order matters: client, disk size, version, and only then the VM, so that a bad input ends
// the start before a machine is created.
Exit runStart(const StartOptions& options) {
    // A client failure is written to the error stream in OPTIONS, not to the log, and no error
    // report follows.
    auto api = machine::NewAPIClient();
    if (!api) {
        *options.err << fmt::format("Error getting client: {}\n", api.error().message());
        return lib::cli::exitWith(1);
    }
    const Steps steps(options);
    std::int64_t diskSizeMB = 0;
    if (auto end = checkDiskSize(diskSizeMB)) {
        return *end;
    }
    // The default version skips the lookup, so an ordinary start does not need the release list to
    // be reachable.
    if (const std::string version = setting("kubernetes-version");
        version != constants::DefaultKubernetesVersion) {
        if (auto end = validateK8sVersion(version, steps.out())) {
            return *end;
        }
    }
    const auto mc = machineConfig(diskSizeMB, options.lists);
    steps.out() << fmt::format("Starting local Kubernetes {} cluster...\n", setting("kubernetes-version"))
                << "Starting VM...\n"
                << std::flush;
    // Both are filled in by the attempt below, because RetryAfter hands back only a status and not
    // the host or the kind of error.
    std::optional<lib::machine::Host> hostCell;
    std::optional<Error> unsupported;
    auto startHostAttempt = [&]() -> Status {
        // Drops what an earlier attempt left, so the cell holds a host only if the latest attempt
        // succeeded.
        hostCell.reset();
        auto host = cluster::StartHost(**api, mc, *options.clock);
        // Tested before the general failure so that no "Retrying" line is logged; the error is
        // kept aside for the check after the loop.
        if (!host && host.error().is(cluster::UnsupportedDriver)) {
            unsupported = host.error();
            return std::unexpected(host.error());
        }
        if (!host) {
            lib::vlog::errorf("Error starting host: {}.\n\n Retrying.\n", host.error().message());
            return std::unexpected(host.error());
        }
        hostCell = std::move(*host);
        return {};
    };
    // Up to 5 attempts with a 2s wait, taken from the clock in the options so that a test need not
    // really sleep.
    if (auto s = tessmoor::util::RetryAfter(5, startHostAttempt, 2s, *options.clock); !s) {
        // An unknown driver ends the start at once, without the report; the fatal line is this layer's
        // logger's whichever command front runs the start, so it is written here.
        if (unsupported) {
            // The source location is passed explicitly, so the line names this file as its origin.
            lib::vlog::write(lib::vlog::Severity::Fatal, unsupported->message(),
                             std::source_location::current());
            return lib::cli::exitWith(1);
        }
        return steps.report("Error starting host: ", s.error());
    }
    // Guards the dereference below, which would be undefined on an empty optional.
    if (!hostCell) {
        return steps.report("Error starting host: ", Error("the VM gave no host"));
    }
    Exit end = bringUp(steps, **api, *hostCell, mc, options);
    // The client is closed explicitly only after a successful start. A failed Close is just a
    // warning: the cluster is up and the status stays 0.
    if (end.code == 0) {
        if (auto closed = (*api)->Close(); !closed) {
            lib::vlog::warningf("Error closing the VM client: {}", closed.error().message());
        }
    }
    return end;
}

// Ignores the command and its arguments: the list inputs are the StartLists defaults and layerRoot
// stays false, while scalar settings still come from the registry.
Exit RunStart(lib::cli::Command&, const std::vector<std::string>&) {
    return runStart(StartOptions{});
}

std::unique_ptr<lib::cli::Command> makeStartCommand() {
    // Shared with the handler below, so the fields the flags write outlive this function.
    auto flags = std::make_shared<StartFlags>();
    auto cmd = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "start",
        .shortHelp = "Starts a local kubernetes cluster",
        .longHelp = "Starts a local kubernetes cluster using VM. This command\nassumes you have already "
                    "installed one of the VM drivers: virtualbox/vmwarefusion/kvm/xhyve/hyperv.",
        .run =
            [flags](lib::cli::Command&, const std::vector<std::string>&) {
                // The copy is made when the command runs, after parsing; taken any earlier it
                // would hold only the defaults.
                StartOptions options;
                options.lists = flags->lists;
                options.lists.extraOptions = *flags->extraOptions;
                options.layerRoot = true;
                return runStart(options);
            },
    });
    // The flags have to exist before they are bound, because bindToRegistry visits only those
    // already added.
    addStartFlags(cmd->flags(), *flags);
    bindToRegistry(cmd->flags());
    return cmd;
}

} // namespace tessmoor::cmd
