// What the quick start and the port forwarding add to the project rig: the gateway they reach, a process
// left running in the background (forward runs until it is stopped), and a template repository for git.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "project_rig.h"

namespace e2e {

// The sample project configuration with the gateway's domains set to DOMAINS and its port "ssh" to
// SSH_PORT (no such port when 0).
void setGateway(ProjectRig& rig, const std::vector<std::string>& domains, int sshPort);
// A Service NAME in namespace NS (the namespace is made too).
void addService(ProjectRig& rig, const std::string& name, const std::string& ns);

// pelornctl started with the rig's environment and left running; its standard error goes to a file.
class Background {
public:
    Background(ProjectRig& rig, const std::vector<std::string>& args, const std::string& input = "");
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Waits until the standard error holds TEXT (COUNT times); false after the time-out.
    bool waitFor(const std::string& text, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string err() const;

private:
    std::filesystem::path errFile_;
    long pid_ = -1;
};

// Runs git with ARGS in DIR; throws when it fails. Returns its standard output.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// A bare repository on branch master whose top level holds FOLDERS (each with a file) and FILES.
std::filesystem::path makeTemplateRepo(const std::filesystem::path& dir,
                                       const std::vector<std::string>& folders,
                                       const std::vector<std::string>& files = {});
// Adds one more template folder to the bare repository REPO.
void addTemplate(const std::filesystem::path& repo, const std::string& folder);

} // namespace e2e
