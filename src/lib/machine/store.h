// The machine store: one folder per VM under PATH/machines, the host record in its config.json (JSON
// indented by four spaces, mode 0600, the folder 0700). Every name is checked before anything is read,
// written or removed.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/error.h"
#include "lib/machine/host.h"

namespace lib::machine {

inline constexpr lib::errors::Kind HostNotFoundError{"machine.HostNotFound"};

class FileStore {
public:
    FileStore(std::string path, std::string caCertPath, std::string caKeyPath)
        : path_(std::move(path)), caCertPath_(std::move(caCertPath)), caKeyPath_(std::move(caKeyPath)) {}

    errors::Result<bool> Exists(const std::string& name) const;
    std::string GetMachinesDir() const;
    // Names of the folders in machines that do not begin with "."; none when machines is missing.
    errors::Result<std::vector<std::string>> List() const;
    // The record without its driver; a missing VM gives "Host does not exist: "NAME"".
    errors::Result<Host> Load(const std::string& name) const;
    errors::Status Remove(const std::string& name) const;
    errors::Status Save(const Host& host) const;

    const std::string& path() const { return path_; }
    const std::string& caCertPath() const { return caCertPath_; }
    const std::string& caKeyPath() const { return caKeyPath_; }

private:
    std::string hostDir(const std::string& name) const;

    std::string path_;
    std::string caCertPath_;
    std::string caKeyPath_;
};

} // namespace lib::machine
