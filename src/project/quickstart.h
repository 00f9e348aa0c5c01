// `quickstart`: a new app folder from one template of the template repository, which the tool keeps
// cloned in its settings folder, with a git repository whose remote "pelorn" points at the project's
// SSH gateway. `quickstart list` prints the templates.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/command.h"
#include "lib/errors/error.h"

namespace pelornctl::project {

// The flags of quickstart and the clone folder.
struct QuickstartOptions {
    std::string location = ".";
    bool createSvc = false;
    std::string clonePath;
};

// quickstart with its `list` sub-command; the clone folder is the settings folder's
// "quickstart-docker-git".
std::unique_ptr<lib::cli::Command> makeQuickstartCommand();

lib::cli::Exit runQuickstart(const QuickstartOptions& options, const std::vector<std::string>& args);
// Prints the template names.
lib::cli::Exit showList(const std::string& clonePath);

// The error kind of an offline clone the user chose not to use: the command ends with status 1 and
// says nothing more.
inline constexpr lib::errors::Kind offlineDeclined{"quickstart.offline-declined"};

// Makes sure the clone exists and is up to date (may ask whether to go on offline).
lib::errors::Status getRepo(const std::string& clonePath);
// The template names: folders directly in the clone whose names start with neither "_" nor ".".
lib::errors::Result<std::vector<std::string>> getTemplateList(const std::string& clonePath);
bool arrayContainsString(const std::vector<std::string>& list, std::string_view text);
// git init, git add . and the "pelorn" remote of APP_NAME in DESTINATION.
lib::errors::Status initializeGit(const std::filesystem::path& destination, std::string_view appName);

// Whether the code-hosting site answers an HTTP HEAD request (any status) within TIMEOUT.
bool networkCheck(std::chrono::milliseconds timeout);
// ssh://pelorn@APP.DOMAIN:PORT/~/git/APP, escaped as a standard URL writer does.
std::string remoteAddress(std::string_view appName, std::string_view domain, int port);
// Refuses a name that would not stay one folder inside the location: empty, ".", "..", or holding
// a path separator or a drive. WHAT names the argument in the error.
lib::errors::Status checkFolderName(std::string_view what, std::string_view name);

} // namespace pelornctl::project
