/*
 * Runs three commands on the current project: printing its credentials, printing its status and
 * adding the user's SSH public key. Credentials and keys live in one Kubernetes secret, which
 * readSecret fetches and secretData decodes into a map. Adding a key is a read, change and write
 * of that secret: the key files are checked first, appendAuthorizedKey works out the new list, and
 * only then is the secret sent back. That function and the two formatters work on plain values and
 * reach no cluster.
 */
#include "project/info.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "constants/constants.h"
#include "lib/kube/base64.h"
#include "lib/log/log.h"
#include "lib/text/strings.h"
#include "project/project_config.h"
#include "project/status.h"

namespace pelornctl::project {

using lib::errors::fail;
using lib::errors::Result;
using lib::errors::Status;

namespace {

constexpr std::string_view secretName = "pelorn-project-secrets";
// The same key serves for reading, updating and printing the list, so all three follow a change
// made here.
constexpr const char* authorizedKeysKey = "ssh.authorizedKeys";
constexpr std::string_view keygenHint = "Generate Key using `ssh-keygen -t rsa`";

// A project whose context is selected.
Result<ProjectConfig> selectProject() {
    ProjectConfig project;
    if (auto ok = project.SetContext(); !ok) {
        return std::unexpected(ok.error());
    }
    return project;
}

// The secret's data, decoded from base64.
Result<DataMap> secretData(const lib::kube::Object& secret) {
    DataMap out;
    auto data = secret.find("data");
    // A secret with no data gives an empty map, not an error; its keys then count as missing.
    if (data == secret.end() || !data->is_object()) {
        return out;
    }
    for (const auto& [key, value] : data->items()) {
        auto bytes =
            value.is_string() ? lib::kube::base64Decode(value.get<std::string>()) : fail("not a text");
        // One value that does not decode fails the whole read. Skipping it would print a blank
        // password, because valueOf gives an empty text for a missing key.
        if (!bytes) {
            return fail("secret key {} does not decode: {}", key, bytes.error().message());
        }
        out.emplace(key, std::move(*bytes));
    }
    return out;
}

Result<lib::kube::Object> readSecret(const ProjectConfig& project) {
    auto client = project.client();
    if (!client) {
        return std::unexpected(client.error());
    }
    return client->secrets(constants::DefaultNamespace).get(secretName);
}

// The whole file; errors name the file.
Result<std::string> readWholeFile(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        return std::unexpected(lib::errors::fromErrno("open " + path, errno));
    }
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        text.append(buf, n);
    }
    // fread returns 0 both at the end of the file and on an error, and only ferror tells them
    // apart; without this a file cut short by a read error would pass as whole.
    if (std::ferror(f.get())) {
        return std::unexpected(lib::errors::fromErrno("read " + path, errno));
    }
    return text;
}

// Logs the reason itself and returns a bare status 1, so the caller has no error left to report.
lib::cli::Exit keyFailure(std::string_view what, const lib::errors::Error& cause) {
    lib::log::errorf("Error Reading {}. {}", what, keygenHint);
    lib::log::error(cause.message());
    return lib::cli::exitWith(1);
}

std::string valueOf(const DataMap& data, const std::string& key) {
    auto it = data.find(key);
    return it == data.end() ? std::string() : it->second;
}

} // namespace

std::unique_ptr<lib::cli::Command> makeCredentialsCommand() {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "credentials",
        .shortHelp = "Get Pelorn project credentials",
        .run = runCredentialsCmd,
    });
}

std::unique_ptr<lib::cli::Command> makeStatusCommand() {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "status",
        .shortHelp = "Status of the project.",
        .longHelp = "TODO",
        .run = runStatus,
    });
}

std::unique_ptr<lib::cli::Command> makeAddSSHKeyCommand() {
    return std::make_unique<lib::cli::Command>(lib::cli::CommandInfo{
        .use = "add-ssh-key",
        .shortHelp = "Adds SSH public key to pelorn project.",
        .longHelp = "TODO",
        .run = runSSH,
    });
}

lib::cli::Exit runCredentialsCmd(lib::cli::Command&, const std::vector<std::string>&) {
    auto project = selectProject();
    if (!project) {
        return lib::cli::failure(project.error());
    }
    auto secret = readSecret(*project);
    auto data = secret ? secretData(*secret) : std::unexpected(secret.error());
    if (!data) {
        lib::log::error("Unable to fetch secrets: " + data.error().message());
        return lib::cli::exitWith(1);
    }
    std::cout << formatCredentials(*data);
    return {};
}

lib::cli::Exit runStatus(lib::cli::Command&, const std::vector<std::string>&) {
    auto project = selectProject();
    if (!project) {
        return lib::cli::failure(project.error());
    }
    auto data = project->GetPelornProjectStatusMap();
    if (!data) {
        std::cout << fmt::format("Error Fetching Project Status {}\n", data.error().message());
        return lib::cli::exitWith(1);
    }
    std::cout << formatStatus(*data);
    return {};
}

lib::cli::Exit runSSH(lib::cli::Command&, const std::vector<std::string>&) {
    const std::string privatePath = constants::DefaultSSHpath() + "/id_rsa";
    const std::string publicPath = privatePath + ".pub";
    std::error_code ec;
    if (auto st = std::filesystem::status(privatePath, ec); ec || !std::filesystem::exists(st)) {
        return keyFailure("key", lib::errors::Error(fmt::format("stat {}: {}", privatePath, ec.message())));
    }
    // Only proves that the private key can be read; its text goes out of scope here and is not
    // sent. What reaches the secret is the text of the public file.
    if (auto key = readWholeFile(privatePath); !key) {
        return keyFailure("Private key", key.error());
    }
    auto key = readWholeFile(publicPath);
    if (!key) {
        return keyFailure("Public key", key.error());
    }
    // An empty file would count as present in any list, and adds nothing.
    if (key->find_first_not_of(" \t\r\n") == std::string::npos) {
        return keyFailure("Public key", lib::errors::Error(publicPath + ": the file holds no key"));
    }
    if (auto ok = updateSecretKeys(*key); !ok) {
        lib::log::error(ok.error().message());
        return lib::cli::exitWith(1);
    }
    lib::log::info("Public Key added");
    return {};
}

Status updateSecretKeys(const std::string& key) {
    ProjectConfig project;
    if (auto ok = project.SetContext(); !ok) {
        return ok;
    }
    // The whole secret is kept beside the decoded map, since the update sends it back with one key
    // changed and the rest, the version included, as read.
    auto secret = readSecret(project);
    auto data = secret ? secretData(*secret) : std::unexpected(secret.error());
    if (!data) {
        return fail("Error Fetching SSH Key from Secrets: {} ", data.error().message());
    }
    auto it = data->find(authorizedKeysKey);
    // A list that is not stored yet counts as empty, so the first key is written alone. A key that
    // is already there comes back as an error, and the secret is not updated.
    auto keys = appendAuthorizedKey(it == data->end() ? std::string_view() : it->second, key);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    (*secret)["data"][authorizedKeysKey] = lib::kube::base64Encode(*keys);
    // The update carries the version read, so a change made in between is refused rather than lost.
    if (auto updated = project.client()->secrets(constants::DefaultNamespace).update(std::move(*secret));
        !updated) {
        return fail("Error Updating SSH Key: {} \n", updated.error().message());
    }
    return {};
}

std::string formatCredentials(const DataMap& secret) {
    std::string out =
        "Warning:\n\tThe following are credentials only for the initial state of the platform.\n"
        "\tAny credential updates via the console will not be reflected here.\n\n"
        "Console Credentials:\n"
        " Username: admin\n";
    out += " Password: " + valueOf(secret, "auth.admin.password") + "\n\n";
    out += "Postgres Credentials:\n";
    out += " Username: " + valueOf(secret, "postgres.user") + "\n";
    out += " Password: " + valueOf(secret, "postgres.password") + "\n\n";
    out += "SSH Authorized Keys:\n";
    const std::string keys(lib::text::trim(valueOf(secret, authorizedKeysKey)));
    if (keys.empty()) {
        return out + " <none>\n";
    }
    std::string_view rest = keys;
    // Prints each line followed by an empty one. With A and B on two lines, the first pass prints
    // A and drops it with its line end; the second finds no line end, so substr takes all that is
    // left and the loop returns.
    while (true) {
        auto nl = rest.find('\n');
        out += fmt::format("{}\n\n", rest.substr(0, nl));
        if (nl == std::string_view::npos) {
            return out;
        }
        rest.remove_prefix(nl + 1);
    }
}

std::string formatStatus(const DataMap& status) {
    // Each entry is decoded into a record of its own, so the init line never shows the sync tag.
    auto line = [&status](const char* label, const char* key) {
        auto it = status.find(key);
        const std::string_view text = it == status.end() ? std::string_view() : it->second;
        // Missing, not JSON, or JSON that is not a status record.
        auto record = parseProjectStatus(text);
        if (!record) {
            return fmt::format("{}: Not Found  \n", label);
        }
        auto tag = record->Summary.find("tag");
        // A record without a tag still prints its line, with nothing after the label; "Not Found"
        // is kept for an entry that did not decode. A sync tag of v1 gives "Service Status: v1".
        return fmt::format("{}: {} \n", label, tag == record->Summary.end() ? "" : tag->second);
    };
    return line("Service Status", "sync") + line("Init Status", "init");
}

Result<std::string> appendAuthorizedKey(std::string_view keys, std::string_view key) {
    // A single blank is how the secret says that no key is stored.
    std::string text = keys == " " ? std::string() : std::string(keys);
    if (text.find(key) != std::string::npos) {
        return fail("Public Key already present");
    }
    // Keeps two keys from running together: a stored "A" and a new "B" end up on separate lines,
    // while a list that is empty or already ends in a line break gets none added.
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    return text + std::string(key);
}

} // namespace pelornctl::project
