/*
 * Puts a recording SSH server and a stored VM record in place of a real VM, and runs the command
 * under test beside them. The StandInVm constructor lays out its files, starts the server, then
 * stores a record that carries the server's port, user and key. Each session then runs the enter
 * script, which leaves the command in the received folder, and received() reads that folder back
 * in order. The folder on disk is the only state shared between the sessions and the test.
 * Background likewise passes a program's output through files, which can be read while it still
 * runs.
 */
#include "standin.h"

#include <algorithm>
#include <fstream>

#include "fakes/files.h"
#include "lib/machine/virtualbox.h"
#include "tessmoor/machine/machine.h"

namespace mounttest {
namespace {

namespace fs = std::filesystem;

// Each session's command goes to a numbered file of its own, so commands of several lines stay whole;
// it is written under a hidden name first, so a reader never sees it half written.
const char* enterScript = R"SH(#!/bin/sh
dir=$(dirname "$0")
n=$(ls "$dir/received" | wc -l)
printf '%s' "$SSH_ORIGINAL_COMMAND" > "$dir/received/.$$"
mv "$dir/received/.$$" "$dir/received/$(printf %04d "$n")"
if [ "$SSH_ORIGINAL_COMMAND" = "ip addr show dev eth1" ]; then
    echo "3: eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast state UP qlen 1000"
    echo "    inet $(cat "$dir/address")/24 brd + scope global eth1"
fi
exit 0
)SH";

// Goes through the machine API, so the record has the form that API itself writes. The server must
// already be running, because its port, user and key are copied into the driver.
void storeRecord(const fs::path& tmoorHome, const fakes::Sshd& sshd) {
    // The machine name has to match the one in vbox.json, which the VBoxManage double uses as its
    // state.
    lib::machine::VirtualBoxDriver driver("tmoorpelorn", tmoorHome.string());
    driver.base.SSHPort = sshd.port();
    driver.base.SSHUser = sshd.user();
    driver.base.SSHKeyPath = sshd.clientKey().string();
    tessmoor::machine::ClientOptions options;
    options.storePath = tmoorHome.string();
    options.certsDir = (tmoorHome / "certs").string();
    auto api = tessmoor::machine::NewAPIClient(options);
    auto raw = driver.GetConfigRaw();
    if (!api || !raw) {
        throw std::runtime_error("no VM API for the stand-in");
    }
    auto host = (*api)->NewHost("virtualbox", raw->dump());
    if (!host || !(*api)->Save(*host)) {
        throw std::runtime_error("the stand-in's VM record cannot be stored");
    }
}

} // namespace

StandInVm::StandInVm(const fs::path& dir, const fs::path& tmoorHome, const std::string& vmAddress,
                     const std::string& hostOnlyAdapter)
    : dir_(dir) {
    // The folder must exist before the first session: the script counts its entries to number the
    // command and does not create it.
    fs::create_directories(dir_ / "received");
    fakes::writeFile(dir_ / "address", vmAddress);
    fakes::writeFile(dir_ / "enter", enterScript);
    fs::permissions(dir_ / "enter", fs::perms(0755));
    // The adapter name is pasted in unescaped, so it must hold no quote or backslash. With
    // "vboxnet0" the entry reads "hostonlyadapter2": "vboxnet0".
    fakes::writeFile(dir_ / "vbox.json",
                     R"({"vms": {"tmoorpelorn": {"state": "running", "hostonlyadapter2": ")" +
                         hostOnlyAdapter + R"("}}})");
    // ForceCommand makes sshd run the script whatever the client asks for; the requested text
    // reaches it only in SSH_ORIGINAL_COMMAND.
    sshd_ = std::make_unique<fakes::Sshd>(
        dir_ / "sshd", fakes::SshdOptions{.extraConfig = {"ForceCommand " + (dir_ / "enter").string()}});
    storeRecord(tmoorHome, *sshd_);
}

Env StandInVm::env() const {
    return {{"VBOX_INSTALL_PATH", std::string(PELORN_BINARY_DIR) + "/fakes/vbox"},
            {"FAKE_VBOX_STATE", (dir_ / "vbox.json").string()},
            {"FAKE_VBOX_LOG", (dir_ / "vbox.log").string()}};
}

std::vector<std::string> StandInVm::received() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_ / "received")) {
        if (!entry.path().filename().string().starts_with('.')) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no fixed order. The script pads its numbers to four digits, so
    // sorting by name gives the numeric order: 0002 comes before 0010.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
        out.push_back(fakes::readFile(f));
    }
    return out;
}

// Creates tmp as a side effect but leaves home to the caller.
Env localClusterEnv(const fs::path& home, const fs::path& tmp) {
    fs::create_directories(tmp);
    return {{"HOME", home.string()},
            {"USERPROFILE", home.string()},
            {"TESSMOOR_HOME", (home / ".tmoorpelorn").string()},
            {"KUBECONFIG", (home / "kubeconfig").string()},
            {"TMPDIR", tmp.string()},
            {"TESSMOOR_WANTKUBECTLDOWNLOADMSG", "false"}};
}

Background::Background(const std::string& program, const std::vector<std::string>& args, Env env,
                       const fs::path& dir)
    : dir_(dir) {
    fs::create_directories(dir_);
    lib::process::Command c;
    c.program = "/bin/sh";
    // The shell opens the two output files and then replaces itself through exec, so pid() is the
    // program's own pid. The program arrives as $0 and its arguments as "$@", and the file paths
    // come from the environment, so none of them needs quoting.
    c.args = {"-c", "exec \"$0\" \"$@\" >\"$BACKGROUND_OUT\" 2>\"$BACKGROUND_ERR\"", program};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = std::move(env);
    c.env.emplace_back("BACKGROUND_OUT", (dir_ / "out").string());
    c.env.emplace_back("BACKGROUND_ERR", (dir_ / "err").string());
    auto child = lib::process::Child::start(c);
    if (!child) {
        throw std::runtime_error(child.error().message());
    }
    child_ = std::make_unique<lib::process::Child>(std::move(*child));
}

Background::~Background() {
    // Only a running child is told to end, but the wait below is done in either case, so no child
    // is left uncollected.
    if (child_ && child_->running()) {
        child_->terminate();
    }
    if (child_) {
        (void)child_->wait();
    }
}

std::string Background::out() const {
    return fakes::readFile(dir_ / "out");
}

std::string Background::err() const {
    return fakes::readFile(dir_ / "err");
}

std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Folders get a fixed marker in place of content, so a new empty folder also shows up as a
        // difference. Times and permissions are not part of the snapshot.
        const bool file = entry.is_regular_file();
        out.emplace_back(entry.path().string(),
                         file ? fakes::readFile(entry.path()) : std::string("<folder>"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace mounttest
