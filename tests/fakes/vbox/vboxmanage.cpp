// A stand-in for VirtualBox's VBoxManage: VMs, media, host-only adapters, DHCP servers and NAT rules
// live in the JSON file named by FAKE_VBOX_STATE, every call is appended to FAKE_VBOX_LOG as a JSON
// list, and FAKE_VBOX_FAIL=<sub-command> makes that sub-command fail. Output and errors read as the
// real tool's. startvm checks that the seed disk holds the VM's key (GNU tar reads it), then boots the
// VM with "$FAKE_VBOX_VM boot PORT KEYFILE NAME", which prints the VM's pid; poweroff ends that pid.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

// Thrown by fail() and caught in main, which prints the message to stderr and exits with 1. Since
// the throw skips save(), a failed command leaves the stored state as it was, though files it
// already created stay on disk.
struct Failure {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) {
    throw Failure{"VBoxManage: error: " + message};
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : v;
}

// A missing, empty or malformed state file counts as a fresh installation. The four top-level
// collections are filled in here, so the commands can index them without checking: "vms" and
// "media" are objects keyed by name and path, the other two are arrays.
json load() {
    std::ifstream in(env("FAKE_VBOX_STATE"));
    json state = json::parse(in, nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        state = json::object();
    }
    for (const char* key : {"vms", "media"}) {
        if (!state.contains(key)) {
            state[key] = json::object();
        }
    }
    for (const char* key : {"hostonlyifs", "dhcpservers"}) {
        if (!state.contains(key)) {
            state[key] = json::array();
        }
    }
    return state;
}

// Calls come at once (a start and its mount child): each call reads and writes the state as one step,
// as VirtualBox's own service serializes them. Held until the call ends.
class StateLock {
public:
    // The lock sits on a file of its own because save() replaces the state file by a rename, and a
    // lock on the replaced file would no longer keep out a call that opens the new one. O_CLOEXEC
    // matters too: a VM process started by startvm would otherwise inherit the descriptor and keep
    // the lock after this call has ended.
    explicit StateLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            fail("cannot lock " + path);
        }
    }
    ~StateLock() { ::close(fd_); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_;
};

// Writes a temporary file beside the state and renames it over the old one, so the state path
// holds either the old or the new JSON. The unnamed stream is destroyed at the end of its
// statement, which flushes the data before the rename.
void save(const json& state) {
    std::string path = env("FAKE_VBOX_STATE");
    std::ofstream(path + ".tmp") << state.dump(2);
    fs::rename(path + ".tmp", path);
}

// The value after FLAG in ARGS, or empty.
std::string option(const Args& args, const std::string& flag) {
    // The first match wins. The bound leaves out the last argument, so a flag with nothing after
    // it reads as empty, the same as an absent one.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) {
            return args[i + 1];
        }
    }
    return {};
}

// Returns a reference into the state, so what a command changes through it is what main saves. The
// check comes first because indexing a missing key would insert a null entry.
json& vm(json& state, const std::string& name) {
    if (!state["vms"].contains(name)) {
        fail("Could not find a registered machine named '" + name + "'");
    }
    return state["vms"][name];
}

// Returns the standard output of a shell command, or nothing when it cannot start or exits with a
// non-zero status, so partial output of a failed command is not taken for a result. Reading goes
// on until every holder of the pipe closes it: a program that leaves a process behind must detach
// that process from its standard output, or this call waits for it.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    if (pclose(p) != 0) {
        out.clear();
    }
    return out;
}

// Quotes a word for the shell. Inside single quotes only the quote itself is special, so it is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shellWord(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

void createvm(json& state, const Args& a) {
    std::string name = option(a, "--name");
    if (name.empty() || std::find(a.begin(), a.end(), "--register") == a.end()) {
        fail("createvm needs --name and --register here");
    }
    // With base folder /vms and name dev the settings file is /vms/dev/dev.vbox. The folder
    // belongs to the VM alone, as unregistervm --delete removes it whole.
    fs::path settings = fs::path(option(a, "--basefolder")) / name / (name + ".vbox");
    // Both the registry and the disk are checked, so a VM unregistered without --delete still
    // blocks its name in that base folder.
    if (state["vms"].contains(name) || fs::exists(settings)) {
        fail("Machine settings file '" + settings.string() + "' already exists");
    }
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "<VirtualBox/>\n";
    state["vms"][name] = {{"state", "poweroff"},
                          {"settings", settings.string()},
                          {"natpf", json::array()},
                          {"storage", json::object()},
                          {"controllers", json::array()}};
    std::cout << "Virtual machine '" << name << "' is created and registered.\nSettings file: '"
              << settings.string() << "'\n";
}

void modifyvm(json& state, const Args& a) {
    json& m = vm(state, a.at(1));
    // Options are taken as flag and value pairs after the VM name; a last flag without a value is
    // skipped.
    for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
        const std::string& key = a[i];
        const std::string& value = a[i + 1];
        // NAT rules add up over calls, while the other options replace their earlier value.
        if (key == "--natpf1") {
            m["natpf"].push_back(value);
        } else if (key == "--hostonlyadapter2") {
            bool known = false;
            for (const auto& i2 : state["hostonlyifs"]) {
                known = known || i2["name"] == value;
            }
            if (!known) {
                fail("The host network interface named '" + value + "' could not be found");
            }
            m["hostonlyadapter2"] = value;
        } else {
            // Any other option is kept as text under its name without the dashes and is not
            // validated: "--memory 2048" is stored as memory = "2048", where showvminfo looks for
            // it.
            m[key.substr(2)] = value;
        }
    }
}

void list(json& state, const Args& a) {
    if (a.at(1) == "hostonlyifs") {
        for (const auto& i : state["hostonlyifs"]) {
            // An adapter that has not been through ipconfig prints an empty address and mask.
            std::cout << "Name:            " << i["name"].get<std::string>() << "\n"
                      << "DHCP:            Disabled\n"
                      << "IPAddress:       " << i.value("ip", "") << "\n"
                      << "NetworkMask:     " << i.value("mask", "") << "\n"
                      << "Status:          Up\n\n";
        }
    } else if (a.at(1) == "vms") {
        for (const auto& [name, m] : state["vms"].items()) {
            // The name also stands in the braces, as the state keeps no separate identifier for a
            // VM.
            std::cout << '"' << name << "\" {" << name << "}\n";
        }
    } else {
        fail("unknown list " + a.at(1));
    }
}

void hostonlyif(json& state, const Args& a) {
    if (a.at(1) == "create") {
        // Numbered by the count so far: the first adapter is vboxnet0, the next vboxnet1. The
        // names stay unique because no command here removes an adapter.
        std::string name = "vboxnet" + std::to_string(state["hostonlyifs"].size());
        state["hostonlyifs"].push_back({{"name", name}});
        std::cout << "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"
                  << "Interface '" << name << "' was successfully created\n";
        return;
    }
    if (a.at(1) == "ipconfig") {
        for (auto& i : state["hostonlyifs"]) {
            if (i["name"] == a.at(2)) {
                i["ip"] = option(a, "--ip");
                i["mask"] = option(a, "--netmask");
                return;
            }
        }
        fail("The host network interface named '" + a.at(2) + "' could not be found");
    }
    fail("unknown hostonlyif " + a.at(1));
}

// The state keeps just the interface name, enough to refuse a second server on the same adapter.
// The other options are ignored, and the adapter itself need not exist.
void dhcpserver(json& state, const Args& a) {
    std::string ifname = option(a, "--ifname");
    for (const auto& d : state["dhcpservers"]) {
        if (d == ifname) {
            fail("DHCP server already exists");
        }
    }
    state["dhcpservers"].push_back(ifname);
}

void storagectl(json& state, const Args& a) {
    // The name recorded here is what storageattach requires in --storagectl.
    vm(state, a.at(1))["controllers"].push_back(option(a, "--name"));
}

void createmedium(json& state, const Args& a) {
    std::string file = option(a, "--filename");
    if (fs::exists(file)) {
        fail("Cannot register the hard disk '" + file +
             "' because a hard disk with that location already exists");
    }
    json medium = {{"format", option(a, "--format")}, {"size", option(a, "--size")}};
    std::string property = option(a, "--property");
    // A raw medium only points at another file. The prefix is 9 characters long, so
    // "RawDrive=/tmp/seed.img" leaves /tmp/seed.img, which seedKey later opens as a tar archive.
    if (property.rfind("RawDrive=", 0) == 0) {
        medium["rawdrive"] = property.substr(9);
    }
    std::ofstream(file) << "# Disk DescriptorFile\n";
    // Media are keyed by the path exactly as given. seedKey looks an attached medium up by that
    // same text, so a different spelling of the path would not be found.
    state["media"][file] = medium;
    std::cout << "Medium created. UUID: 00000000-0000-0000-0000-" << state["media"].size() << "\n";
}

void storageattach(json& state, const Args& a) {
    json& m = vm(state, a.at(1));
    std::string ctl = option(a, "--storagectl");
    bool known = false;
    for (const auto& c : m["controllers"]) {
        known = known || c == ctl;
    }
    if (!known) {
        fail("Could not find a controller named '" + ctl + "'");
    }
    std::string medium = option(a, "--medium");
    // Only the file must exist; it need not have been registered with createmedium, so an
    // installer image can be attached directly.
    if (!fs::exists(medium)) {
        fail("Could not find file for the medium '" + medium + "'");
    }
    // The slot key joins controller, port and device, such as SATA-0-0, and showvminfo prints it
    // in that form. Attaching to an occupied slot replaces its medium.
    m["storage"][ctl + "-" + option(a, "--port") + "-" + option(a, "--device")] = {
        {"type", option(a, "--type")}, {"medium", medium}};
}

// The key that the VM finds on its seed disk, written to a file beside the state; empty when none.
std::string seedKey(json& state, const std::string& name, json& m) {
    // Goes through the slots in key order and takes the first raw medium whose archive yields an
    // RSA key. Media without a raw drive are passed over, and an archive that tar cannot read
    // gives an empty string and is passed over as well.
    for (const auto& [slot, s] : m["storage"].items()) {
        const std::string medium = s["medium"];
        if (!state["media"].contains(medium) || !state["media"][medium].contains("rawdrive")) {
            continue;
        }
        std::string raw = state["media"][medium]["rawdrive"];
        std::string key = run("tar -xOf " + shellWord(raw) + " .ssh/authorized_keys 2>/dev/null");
        if (key.rfind("ssh-rsa ", 0) == 0) {
            // The VM program receives this path rather than the key. The name includes the VM's,
            // so several VMs can share one state folder.
            fs::path file = fs::path(env("FAKE_VBOX_STATE")).parent_path() / (name + ".authorized_keys");
            std::ofstream(file) << key;
            return file.string();
        }
    }
    return {};
}

int natPort(const json& m) {
    for (const auto& rule : m["natpf"]) {
        std::vector<std::string> parts;
        std::istringstream in(rule.get<std::string>());
        for (std::string p; std::getline(in, p, ',');) {
            parts.push_back(p);
        }
        if (parts.size() == 6 && parts[0] == "ssh" && parts[1] == "tcp" && parts[2] == "127.0.0.1" &&
            parts[5] == "22") {
            return std::stoi(parts[3]);
        }
    }
    return 0;
}

void startvm(json& state, const Args& a) {
    const std::string name = a.at(1);
    json& m = vm(state, name);
    if (option(a, "--type") != "headless") {
        fail("this host has no display: start with --type headless");
    }
    if (m["state"] == "running") {
        fail("The machine '" + name + "' is already locked for a session (or being unlocked)");
    }
    // The key and the port are checked before anything is launched, so a wrongly prepared VM fails
    // without leaving a process behind.
    std::string key = seedKey(state, name, m);
    if (key.empty()) {
        fail("The VM '" + name + "' found no SSH key on its seed disk");
    }
    int port = natPort(m);
    if (port == 0) {
        fail("The VM '" + name + "' has no NAT rule for SSH");
    }
    std::string vmProgram = env("FAKE_VBOX_VM");
    // Without a VM program nothing is launched and no pid is stored, but the VM still counts as
    // running.
    if (!vmProgram.empty()) {
        std::string pid = run(shellWord(vmProgram) + " boot " + std::to_string(port) + " " + shellWord(key) +
                              " " + shellWord(name));
        if (pid.empty()) {
            fail("The VM '" + name + "' did not boot");
        }
        // Parsing stops after the digits, so a newline after the pid does no harm. Output that
        // does not start with a number throws, and main reports that as a syntax error.
        m["pid"] = std::stol(pid);
    }
    m["state"] = "running";
    std::cout << "Waiting for VM \"" << name << "\" to power on...\nVM \"" << name
              << "\" has been successfully started.\n";
}

// Asks the VM's process to end without waiting for it. The pid is dropped from the state so that a
// later call cannot signal an unrelated process that has been given the same number.
void powerOff(json& m) {
    if (m.contains("pid")) {
        auto pid = static_cast<pid_t>(m["pid"].get<long>());
        kill(pid, SIGTERM);
        m.erase("pid");
    }
    m["state"] = "poweroff";
}

void controlvm(json& state, const Args& a) {
    json& m = vm(state, a.at(1));
    if (m["state"] != "running") {
        fail("Machine '" + a.at(1) + "' is not currently running");
    }
    const std::string& action = a.at(2);
    // The power button takes effect at once, as if the guest had already shut down; only poweroff
    // prints a progress line.
    if (action == "poweroff" || action == "acpipowerbutton") {
        powerOff(m);
        if (action == "poweroff") {
            std::cout << "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";
        }
        return;
    }
    fail("unknown controlvm action " + action);
}

void showvminfo(json& state, const Args& a) {
    json& m = vm(state, a.at(1));
    std::cout << "name=\"" << a.at(1) << "\"\n"
              << "memory=" << m.value("memory", "128") << "\n"
              << "cpus=" << m.value("cpus", "1") << "\n"
              << "VMState=\"" << m["state"].get<std::string>() << "\"\n";
    if (m.contains("nic1")) {
        std::cout << "nic1=\"" << m["nic1"].get<std::string>() << "\"\n";
    }
    int i = 0;
    for (const auto& rule : m["natpf"]) {
        std::cout << "Forwarding(" << i++ << ")=\"" << rule.get<std::string>() << "\"\n";
    }
    if (m.contains("hostonlyadapter2")) {
        std::cout << "nic2=\"hostonly\"\nhostonlyadapter2=\"" << m["hostonlyadapter2"].get<std::string>()
                  << "\"\n";
    }
    for (const auto& [slot, s] : m["storage"].items()) {
        std::cout << '"' << slot << "\"=\"" << s["medium"].get<std::string>() << "\"\n";
    }
}

void unregistervm(json& state, const Args& a) {
    json& m = vm(state, a.at(1));
    if (m["state"] == "running") {
        fail("Cannot unregister the machine '" + a.at(1) + "' while it is locked");
    }
    if (std::find(a.begin(), a.end(), "--delete") != a.end()) {
        for (const auto& [slot, s] : m["storage"].items()) {
            // Only hard disks are deleted with the VM; a medium of another type stays unless it
            // lies in the VM's own folder. For a raw disk this removes the descriptor, not the
            // file it points at.
            if (s["type"] == "hdd") {
                fs::remove(s["medium"].get<std::string>());
                state["media"].erase(s["medium"].get<std::string>());
            }
        }
        fs::remove_all(fs::path(m["settings"].get<std::string>()).parent_path());
    }
    // Comes last because m refers to this entry and is invalid once it is erased.
    state["vms"].erase(a.at(1));
}

// Some commands exist in one form only: dhcpserver needs "add", and showvminfo exactly a name and
// --machinereadable. Other forms end as unknown commands. A missing positional argument makes at()
// throw instead, which main reports as a syntax error.
void dispatch(json& state, const Args& a) {
    const std::string& sub = a.at(0);
    if (sub == "--version") {
        std::cout << "7.0.10r158379\n";
    } else if (sub == "createvm") {
        createvm(state, a);
    } else if (sub == "modifyvm") {
        modifyvm(state, a);
    } else if (sub == "list") {
        list(state, a);
    } else if (sub == "hostonlyif") {
        hostonlyif(state, a);
    } else if (sub == "dhcpserver" && a.at(1) == "add") {
        dhcpserver(state, a);
    } else if (sub == "storagectl") {
        storagectl(state, a);
    } else if (sub == "createmedium") {
        createmedium(state, a);
    } else if (sub == "storageattach") {
        storageattach(state, a);
    } else if (sub == "startvm") {
        startvm(state, a);
    } else if (sub == "controlvm") {
        controlvm(state, a);
    } else if (sub == "showvminfo" && a.size() == 3 && a[2] == "--machinereadable") {
        showvminfo(state, a);
    } else if (sub == "unregistervm") {
        unregistervm(state, a);
    } else {
        fail("Unknown command or options: " + sub);
    }
}

} // namespace

int main(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    if (std::string log = env("FAKE_VBOX_LOG"); !log.empty()) {
        // Logged before any check, so calls that fail, by injection or otherwise, are recorded
        // too. Each call adds one line, and one without arguments adds an empty list.
        std::ofstream(log, std::ios::app) << json(args).dump() << "\n";
    }
    if (env("FAKE_VBOX_STATE").empty()) {
        std::cerr << "VBoxManage: error: FAKE_VBOX_STATE is not set\n";
        return 1;
    }
    try {
        if (args.empty()) {
            fail("no command");
        }
        // An injected failure comes before the lock and the load, so it neither waits for another
        // call nor touches the state.
        if (std::string failing = env("FAKE_VBOX_FAIL"); !failing.empty() && failing == args[0]) {
            fail("injected failure of " + failing);
        }
        // Declared before the state is loaded and released after save() returns, so two calls at
        // once cannot both start from the same state and lose one's changes.
        const StateLock lock(env("FAKE_VBOX_STATE") + ".lock");
        json state = load();
        dispatch(state, args);
        save(state);
        return 0;
    } catch (const Failure& f) {
        std::cerr << f.message << "\n";
    } catch (const std::exception& e) {
        std::cerr << "VBoxManage: error: Syntax error: " << e.what() << "\n";
    }
    return 1;
}
