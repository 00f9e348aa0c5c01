// `quickstart`: a new app folder from one template of the template repository, which the tool keeps
// cloned in its settings folder, with a git repository whose remote "pelorn" points at the project's
// SSH gateway. `quickstart list` prints the templates.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/command.h"
#include "lib/errors/error.h"

namespace pelornctl::project {

// The command package's state for quickstart: its arguments, its flags and the clone folder.
struct QuickstartState {
    std::string templateName;
    std::string appName;
    std::string location;
    bool createSvc = false;
    std::string clonePath;
};
QuickstartState& quickstartState();

lib::cli::Command& QuickstartCmd();

// Start-up registrations: the clone folder, the two flags, the `list` sub-command.
void initQuickstart();

lib::cli::Exit runQuickstart(lib::cli::Command& cmd, const std::vector<std::string>& args);
lib::cli::Exit runShowList(lib::cli::Command& cmd, const std::vector<std::string>& args);
[[noreturn]] void showList();

// Makes sure the clone exists and is up to date (may ask whether to go on offline).
lib::errors::Status getRepo();
// The template names: folders directly in the clone whose names start with neither "_" nor ".".
lib::errors::Result<std::vector<std::string>> getTemplateList();
bool arrayContainsString(const std::vector<std::string>& list, std::string_view text);
// git init, git add . and the "pelorn" remote in DESTINATION.
lib::errors::Status initializeGit(const std::filesystem::path& destination);

// Whether the code-hosting site answers an HTTP HEAD request (any status) within TIMEOUT.
bool networkCheck(std::chrono::milliseconds timeout);
// ssh://pelorn@APP.DOMAIN:PORT/~/git/APP, escaped as a standard URL writer does.
std::string remoteAddress(std::string_view appName, std::string_view domain, int port);
// Refuses a name that would not stay one folder inside the location: empty, ".", "..", or holding
// a path separator or a drive. WHAT names the argument in the error.
lib::errors::Status checkFolderName(std::string_view what, std::string_view name);

} // namespace pelornctl::project
