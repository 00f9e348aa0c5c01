/*
 * Builds the quickstart command and its list sub-command and carries them out. A run checks both
 * names, creates the git-push service if asked, brings the local clone up to date, looks the
 * template up in it, copies that folder to the destination and turns the result into a git
 * repository with a "pelorn" remote. Listing shares the clone update and the folder scan. Helpers
 * report a Status or Result, which runQuickstart and showList turn into an Exit; a declined
 * offline question ends there with code 1 and no error.
 */
#include "project/quickstart.h"

#include <algorithm>
#include <iostream>

#include "config/config.h"
#include "constants/installation.h"
#include "lib/http/client.h"
#include "lib/log/log.h"
#include "lib/process/run.h"
#include "lib/text/escape.h"
#include "lib/text/path.h"
#include "project/gitpush.h"
#include "project/single_domain.h"
#include "util/copydir.h"

namespace pelornctl::project {
namespace {

namespace fs = std::filesystem;
using lib::cli::Exit;
using lib::errors::Result;
using lib::errors::Status;

// Long enough for a slow network, short enough that an unreachable site is not a hang.
constexpr std::chrono::milliseconds NetworkCheckTimeout{15000};

// git with its streams connected to nothing and no way to ask anything: a question it cannot show
// would wait for ever.
Status runGit(std::vector<std::string> args, const fs::path& dir = {}) {
    lib::process::Command git;
    git.program = "git";
    git.args = std::move(args);
    git.dir = dir;
    // With this set to 0 git fails instead of asking for credentials. As its output is dropped
    // too, the returned status is what tells a caller that a command went wrong.
    git.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    git.stdinMode = lib::process::Input::Null;
    git.stdoutMode = lib::process::Output::Null;
    git.stderrMode = lib::process::Output::Null;
    git.noTerminal = true;
    auto outcome = lib::process::run(git);
    if (!outcome) {
        return lib::errors::fail(outcome.error());
    }
    return outcome->status();
}

// The offline question; only "y" goes on.
Status askOffline() {
    lib::log::warning("Network unreachable.");
    lib::log::warning(
        "Do you want to continue offline? (You might not get the latest versions of the templates) [y/N]: ");
    // The answer starts as a no, and end of input cannot turn it into "y". The comparison is
    // exact, so "Y" and "yes" decline as well.
    std::string answer = "N";
    std::cin >> answer;
    if (answer != "y") {
        return lib::errors::fail(lib::errors::Error("offline use declined").withKind(offlineDeclined));
    }
    return {};
}

// How a failure of the clone or the template list ends the command.
Exit repoFailure(const lib::errors::Error& error) {
    if (error.kind() == offlineDeclined) {
        return lib::cli::exitWith(1);
    }
    return lib::cli::failure(error);
}

} // namespace

std::unique_ptr<lib::cli::Command> makeQuickstartCommand() {
    // Shared ownership keeps the options alive after this function returns: the flags are bound to
    // their fields, and both run functions read them later.
    auto options = std::make_shared<QuickstartOptions>();
    options->clonePath = config::MakePelornPath({"quickstart-docker-git"});
    auto quickstart = std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "quickstart <template> <app-name>",
        .shortHelp = "Initialize a quickstart template",
        .longHelp = "This command will initialize a quickstart template at the location <app-name> unless a "
                    "location is specified using --location.\nIn addition, passing a --create flag will also "
                    "create a git-push microservice named <app-name>",
        .example =
            "'pelornctl quickstart nodejs-express myapp'          will initialise a nodejs-express app in "
            "./myapp\n'pelornctl quickstart nodejs-express myapp --create' will do the above and also "
            "create a git-push microservice called myapp",
        .run = [options](lib::cli::Command&,
                         const std::vector<std::string>& args) { return runQuickstart(*options, args); },
    });
    auto& flags = quickstart->flags();
    flags.addString(options->location, "location", 'l', ".",
                    "Location at which the quickstart template should be initialized");
    flags.addBool(options->createSvc, "create", 0, false, "also create a Pelorn git-push service");
    quickstart->addCommand(std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "list",
        .shortHelp = "List available quickstart templates.",
        .longHelp = "List available quickstart templates.",
        .run = [options](lib::cli::Command&,
                         const std::vector<std::string>&) { return showList(options->clonePath); },
    }));
    return quickstart;
}

Status checkFolderName(std::string_view what, std::string_view name) {
    fs::path asPath{std::string(name)};
    // Only the exact names "." and ".." are refused, so "..a" and "x.." pass, while "x/.." fails
    // on its slash. Both separators are tested on each platform; the root name test catches a
    // drive such as "C:" where paths have drives.
    bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                 name.find('\\') == std::string_view::npos && !asPath.has_root_name() &&
                 !asPath.is_absolute();
    if (!plain) {
        return lib::errors::fail(
            "invalid {} \"{}\": it must be the name of one folder, without \"..\" or a path "
            "separator",
            what, name);
    }
    return {};
}

Exit runQuickstart(const QuickstartOptions& options, const std::vector<std::string>& args) {
    if (args.size() != 2) {
        lib::log::error("Please provide the quickstart template name and app name to initialize.");
        return lib::cli::exitWith(1);
    }
    const std::string& templateName = args[0];
    const std::string& appName = args[1];
    // Both names become folder names below the location; neither may lead out of it.
    for (auto [what, name] : {std::pair{"template name", templateName}, {"app name", appName}}) {
        if (auto ok = checkFolderName(what, name); !ok) {
            return lib::cli::failure(ok.error());
        }
    }
    // The service comes first; a creation step that failed was logged and undone, and the quick start
    // goes on without it.
    if (options.createSvc) {
        if (auto created = createGitPush(appName); created.error) {
            return created;
        }
    }
    if (auto repo = getRepo(options.clonePath); !repo) {
        return repoFailure(repo.error());
    }
    auto templates = getTemplateList(options.clonePath);
    if (!templates) {
        return repoFailure(templates.error());
    }
    // checkFolderName lets names such as ".git" or "_b" through, as each is a single folder. This
    // lookup refuses them, because getTemplateList leaves them out.
    if (!arrayContainsString(*templates, templateName)) {
        lib::log::error("Template not found. Please provide a valid template name.");
        lib::log::error("Use 'pelornctl quickstart list' to list available templates.");
        return lib::cli::exitWith(1);
    }
    std::string source = lib::text::joinPath({options.clonePath, templateName});
    // The app name becomes the folder only with the location "."; any other location is itself the
    // destination. For the app myapp, "--location /tmp/x" makes /tmp/x the app folder, with no
    // myapp folder below it.
    std::string destination = options.location == "." ? lib::text::joinPath({".", appName})
                                                      : lib::text::cleanPath(options.location);
    lib::log::info("Copying files into " + destination);
    if (auto copied = util::CopyDir(source, destination); !copied) {
        return lib::cli::failure(copied.error());
    }
    if (auto git = initializeGit(destination, appName); !git) {
        return lib::cli::failure(git.error());
    }
    lib::log::info("Done");
    lib::log::info("Please make sure that you have added your ssh key to the Pelorn project.");
    lib::log::info("To add ssh key use:\n\tpelornctl add-ssh-key");
    lib::log::infof("Intialized git repository. You should now commit and push to deploy your app like "
                    "this:\n\tcd {}\n\tgit commit -am 'my first commit'\n\tgit push pelorn master",
                    destination);
    return {};
}

Exit showList(const std::string& clonePath) {
    if (auto repo = getRepo(clonePath); !repo) {
        return repoFailure(repo.error());
    }
    auto templates = getTemplateList(clonePath);
    if (!templates) {
        return repoFailure(templates.error());
    }
    std::string text = "Available quickstart templates: \n  ";
    for (std::size_t i = 0; i < templates->size(); ++i) {
        text += (i == 0 ? "" : "\n  ") + (*templates)[i];
    }
    std::cout << text << "\n";
    return lib::cli::exitWith(0);
}

bool networkCheck(std::chrono::milliseconds timeout) {
    lib::log::info("Checking for network connection");
    lib::http::Client client(lib::http::Options{
        .caFile = constants::caFile(),
        .connectTimeout = timeout,
        .timeout = timeout,
    });
    // The status is not looked at, so a 404 counts as a connection just as a 200 does.
    return client.send(lib::http::Request::head(constants::codeHostURL())).has_value();
}

Status getRepo(const std::string& clonePath) {
    if (!lib::process::lookPath("git")) {
        return lib::errors::fail("git not found: please install git and try again");
    }
    std::string url = constants::QuickStartUrl();
    std::error_code ec;
    auto status = fs::status(clonePath, ec);
    // A missing path may set ec as well, so the type is tested first; the other way round a first
    // use could end in a stat error instead of a clone.
    if (status.type() == fs::file_type::not_found) {
        // Without a clone there is nothing to go on with offline, so this is an error and not a
        // question.
        if (!networkCheck(NetworkCheckTimeout)) {
            return lib::errors::fail("network unreachable");
        }
        lib::log::infof("Cloning {}", url);
        return runGit({"clone", url, clonePath});
    }
    if (ec) {
        return lib::errors::fail(lib::errors::fromErrno("stat " + clonePath, ec.value()));
    }
    // An existing clone is pulled on each call while the network answers. A failed pull is
    // returned as an error; the offline question is asked only when the check itself fails. Remote
    // and branch are named, so the pull does not depend on the clone's tracking settings.
    if (networkCheck(NetworkCheckTimeout)) {
        lib::log::infof("Updating from {}", url);
        return runGit({"pull", "origin", "master"}, clonePath);
    }
    return askOffline();
}

Result<std::vector<std::string>> getTemplateList(const std::string& clonePath) {
    std::error_code ec;
    // runQuickstart and showList have called getRepo before they come here, so this covers a
    // caller that has not.
    if (!fs::exists(clonePath, ec)) {
        if (auto repo = getRepo(clonePath); !repo) {
            return lib::errors::fail(repo.error());
        }
    }
    std::vector<std::string> names;
    // An error in opening or advancing sets ec and ends the loop; the check after it then returns
    // the error and not a partial list.
    for (fs::directory_iterator it(clonePath, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // A link is no template, as a file is not: only folders themselves count.
        if (it->symlink_status(ec).type() == fs::file_type::directory && !name.starts_with("_") &&
            !name.starts_with(".")) {
            names.push_back(name);
        }
    }
    if (ec) {
        return lib::errors::fail(lib::errors::fromErrno("open " + clonePath, ec.value()));
    }
    // Folder iteration has no defined order; sorting gives the user the same list each time.
    std::sort(names.begin(), names.end());
    return names;
}

bool arrayContainsString(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::string remoteAddress(std::string_view appName, std::string_view domain, int port) {
    std::string host = fmt::format("{}.{}:{}", appName, domain, port);
    std::string path = fmt::format("/~/git/{}", appName);
    // Host and path are escaped separately because they keep different characters: "/" is in the
    // path's list but not in the host's. For "my app", "example.test" and 22 the parts become
    // my%20app.example.test:22 and /~/git/my%20app.
    return "ssh://pelorn@" + lib::text::percentEscape(host, "!$&'()*+,;=:[]<>\"") +
           lib::text::percentEscape(path, "$&+,/:;=@");
}

Status initializeGit(const fs::path& destination, std::string_view appName) {
    // The domain is settled before git touches the folder, so a failed lookup or a wrong choice
    // leaves no half-made repository. This step may ask the user on standard input.
    auto target = getSingleDomain();
    if (!target) {
        return lib::errors::fail(target.error());
    }
    std::string remote = remoteAddress(appName, target->domain, target->port);
    lib::log::info("Initializing git repository at " + destination.string());
    if (auto init = runGit({"init"}, destination); !init) {
        return init;
    }
    // This only stages the files; the first commit is left to the user, as the closing message of
    // runQuickstart says.
    if (auto add = runGit({"add", "."}, destination); !add) {
        return add;
    }
    lib::log::info("Adding pelorn remote: " + remote);
    // git refuses to add a remote that already exists, so a destination that already has a
    // "pelorn" remote ends in an error here.
    return runGit({"remote", "add", "pelorn", remote}, destination);
}

} // namespace pelornctl::project
