/*
 * Keeps each VM's host record as JSON in a folder of its own. The public methods that take a
 * machine run checkMachineName before they touch the disk; Load gets that check through Exists.
 * Save makes the folder on demand and replaces config.json, and Load decodes the file back into a
 * Host. The object holds only paths, so nothing read is cached between calls.
 */
#include "lib/machine/store.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lib/files/read.h"
#include "lib/files/replace.h"
#include "lib/json/decode.h"
#include "lib/machine/name.h"
#include "lib/text/path.h"
#include "lib/text/quote.h"

namespace lib::machine {
namespace {

namespace fs = std::filesystem;

// The limit of 1 MiB that Load passes to readFile for one record.
constexpr std::size_t maxRecordBytes = std::size_t{1024} * 1024;

errors::Error fsError(std::string_view what, const std::string& path, const std::error_code& ec) {
    return errors::Error(fmt::format("{} {}: {}", what, path, ec.message())).withCode(ec.value());
}

} // namespace

std::string FileStore::GetMachinesDir() const {
    return text::joinPath(path_, {"machines"});
}

// Does no check of its own: callers must have passed the name through checkMachineName before
// using the path on disk.
std::string FileStore::hostDir(const std::string& name) const {
    return text::joinPath(GetMachinesDir(), {name});
}

errors::Result<bool> FileStore::Exists(const std::string& name) const {
    if (auto ok = checkMachineName(name); !ok) {
        return std::unexpected(ok.error());
    }
    std::error_code ec;
    bool there = fs::exists(hostDir(name), ec);
    // A missing folder, or a plain file where a parent folder should be, means "no"; other
    // failures, such as denied access, are errors.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        return std::unexpected(fsError("stat", hostDir(name), ec));
    }
    return there;
}

errors::Result<std::vector<std::string>> FileStore::List() const {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(GetMachinesDir(), ec);
    if (ec) {
        // A store that has not saved a machine yet has no such folder, which counts as empty.
        if (ec == std::errc::no_such_file_or_directory) {
            return names;
        }
        return std::unexpected(fsError("open", GetMachinesDir(), ec));
    }
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        std::error_code dirEc;
        // The separate error code makes an entry that can't be examined drop out of the list
        // instead of ending it.
        if (!name.starts_with(".") && entry.is_directory(dirEc)) {
            names.push_back(std::move(name));
        }
    }
    // Directory iteration has no defined order.
    std::ranges::sort(names);
    return names;
}

errors::Result<Host> FileStore::Load(const std::string& name) const {
    auto there = Exists(name);
    if (!there) {
        return std::unexpected(there.error());
    }
    if (!*there) {
        // The kind lets a caller tell a missing VM from a broken record.
        return std::unexpected(
            errors::Error("Host does not exist: " + text::quote(name)).withKind(HostNotFoundError));
    }
    auto textRead = files::readFile(text::joinPath(hostDir(name), {"config.json"}), maxRecordBytes);
    if (!textRead) {
        return std::unexpected(textRead.error());
    }
    auto decoded = json::decodeOrdered(*textRead);
    if (!decoded) {
        return std::unexpected(decoded.error());
    }
    auto host = hostFromJson(*decoded);
    if (!host) {
        return std::unexpected(host.error());
    }
    // The folder's name wins over the one in the record.
    host->Name = name;
    return host;
}

errors::Status FileStore::Remove(const std::string& name) const {
    if (auto ok = checkMachineName(name); !ok) {
        return ok;
    }
    std::error_code ec;
    // A folder that is already gone is no error here, so removing an unknown VM succeeds.
    fs::remove_all(hostDir(name), ec);
    if (ec) {
        return std::unexpected(fsError("remove", hostDir(name), ec));
    }
    return {};
}

errors::Status FileStore::Save(const Host& host) const {
    if (auto ok = checkMachineName(host.Name); !ok) {
        return ok;
    }
    // Built before the folder is touched, so a host that can't be encoded leaves no empty folder
    // behind.
    auto record = toJson(host);
    if (!record) {
        return std::unexpected(record.error());
    }
    std::string dir = hostDir(host.Name);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) {
            return std::unexpected(fsError("mkdir", dir, ec));
        }
        // create_directories leaves the mode to the umask, so a new folder is narrowed here; an
        // existing one keeps its mode.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) {
            return std::unexpected(fsError("chmod", dir, ec));
        }
    }
    return files::replaceFile(text::joinPath(dir, {"config.json"}), record->dump(4), 0600);
}

} // namespace lib::machine
