/*
 * Prepares the cluster double and git repositories for a test, and runs pelornctl as a child
 * process whose log can be watched while it works. The gateway and service helpers write through
 * the rig. The two template helpers share the "template-work" checkout beside the bare repository,
 * so makeTemplateRepo has to run before addTemplate. A Background object owns its process from
 * construction to destruction: standard error goes to a file, waitFor polls that file, and the
 * destructor kills the child.
 */
#include "harness.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/process/run.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
    lib::process::Command c;
    c.program = "git";
    // The identity and default branch are passed per call, so commits work on a machine without
    // git settings. Such options must stand before the subcommand.
    c.args = {"-c", "user.name=test",           "-c", "user.email=test@example.test",
              "-c", "init.defaultBranch=master"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.dir = dir;
    c.stdoutMode = lib::process::Output::Capture;
    c.stderrMode = lib::process::Output::Capture;
    auto r = lib::process::run(c);
    // An empty result carries its own error message; a git that ran and failed is reported with
    // its standard error.
    if (!r || !r->success()) {
        throw std::runtime_error("git failed: " + (r ? r->err : r.error().message()));
    }
    return r->out;
}

fs::path makeTemplateRepo(const fs::path& dir, const std::vector<std::string>& folders,
                          const std::vector<std::string>& files) {
    fs::path work = dir / "template-work";
    fs::create_directories(work);
    git(work, {"init", "-q", "-b", "master"});
    for (const auto& f : folders) {
        fs::create_directories(work / f);
        // Git does not track empty directories, so without a file the folder would be missing from
        // the commit and the clone.
        std::ofstream(work / f / "README") << "template " << f << "\n";
    }
    for (const auto& f : files) {
        std::ofstream(work / f) << "file " << f << "\n";
    }
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "templates"});
    fs::path bare = dir / "templates.git";
    git(dir, {"clone", "-q", "--bare", work.string(), bare.string()});
    return bare;
}

// REPO's parent directory must hold the checkout. Naming a folder that already exists with the
// same README leaves nothing to commit, so git fails and this throws.
void addTemplate(const fs::path& repo, const std::string& folder) {
    fs::path work = repo.parent_path() / "template-work";
    fs::create_directories(work / folder);
    std::ofstream(work / folder / "README") << "template " << folder << "\n";
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "more"});
    // The checkout has no remote configured, since the bare repository was cloned from it; the
    // target is therefore given by path.
    git(work, {"push", "-q", repo.string(), "master"});
}

void setGateway(ProjectRig& rig, const std::vector<std::string>& domains, int sshPort) {
    Json conf = sampleProjectConf();
    // The ports are copied except "ssh", which is appended anew when wanted. Unnamed ports are
    // kept, because the default name is empty.
    Json kept = Json::array();
    for (const auto& p : conf["gateway"]["service"]["ports"]) {
        if (p.value("name", "") != "ssh") {
            kept.push_back(p);
        }
    }
    if (sshPort != 0) {
        kept.push_back({{"name", "ssh"}, {"port", sshPort}, {"targetPort", 22}, {"protocol", "TCP"}});
    }
    conf["gateway"]["service"]["ports"] = kept;
    // Starts from an empty object, so an empty list of domains gives {} and none of the sample's
    // domains survive.
    conf["gateway"]["domains"] = Json::object();
    for (const auto& d : domains) {
        conf["gateway"]["domains"][d] = {{"ssl", nullptr}};
    }
    rig.putProjectConf(conf);
}

void addService(ProjectRig& rig, const std::string& name, const std::string& ns) {
    rig.kube().store().put("namespaces", "", {{"metadata", {{"name", ns}}}});
    rig.kube().store().put(
        "services", ns,
        {{"metadata", {{"name", name}, {"namespace", ns}}}, {"spec", {{"ports", {{{"port", 80}}}}}}});
}

Background::Background(ProjectRig& rig, const std::vector<std::string>& args, const std::string& input) {
    // Processes started in the same home directory need separate files; the number keeps their
    // names apart.
    static int serial = 0;
    errFile_ = rig.home() / ("background-" + std::to_string(++serial) + ".err");
    fs::path inFile = errFile_.string() + ".in";
    // The temporary stream is closed at the end of this statement, so the input is complete before
    // the child opens it.
    std::ofstream(inFile) << input;
    // The environment of the rig's runs.
    std::map<std::string, std::optional<std::string>> vars = {
        {"HOME", rig.home().string()},
        {"USERPROFILE", std::nullopt},
        {"TESSMOOR_HOME", (rig.home() / "tm").string()},
        {"KUBECONFIG", (rig.home() / "kubeconfig").string()},
        {"TMPDIR", rig.home().string()},
        {"TERM", std::nullopt}};
    // The rig's own settings come last and override the defaults above; one without a value
    // removes the variable.
    for (const auto& [k, v] : rig.env) {
        vars[k] = v;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        // Inherited variables named in the map are skipped here and added below only if they have
        // a value. No name appears twice, and TERM is absent unless the rig sets it.
        if (vars.find(kv.substr(0, kv.find('='))) == vars.end()) {
            env.push_back(kv);
        }
    }
    for (const auto& [k, v] : vars) {
        if (v) {
            env.push_back(k + "=" + *v);
        }
    }
    std::vector<std::string> argv{fakes::pelornctlPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, rig.home().c_str());
    // These arrays point into the strings of argv and env, which must not change before the spawn.
    // Each ends with the null pointer that posix_spawn requires.
    std::vector<char*> argp, envp;
    for (auto& a : argv) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start pelornctl");
    }
    posix_spawn_file_actions_destroy(&fa);
    pid_ = pid;
}

// SIGKILL cannot be caught, so the wait ends even for a command that would run forever, and it
// reaps the child. If the constructor throws, this does not run.
Background::~Background() {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
}

std::string Background::err() const {
    std::ifstream in(errFile_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Background::waitFor(const std::string& text, int count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string e = err();
        int found = 0;
        // The search resumes one character further on, so overlapping matches count: "aa" is found
        // twice in "aaa".
        for (auto at = e.find(text); at != std::string::npos; at = e.find(text, at + 1)) {
            ++found;
        }
        if (found >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace e2e
