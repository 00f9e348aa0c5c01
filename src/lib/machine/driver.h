// What every VM driver does: report its VM's state and addresses, and create, start, stop and remove
// it. A driver's settings travel as a JSON object under its field names, so a stored record or a plugin
// can rebuild the very same driver.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/machine/fields.h"
#include "lib/machine/state.h"

namespace lib::machine {

// The fields every driver has.
struct BaseDriver {
    std::string IPAddress;
    std::string MachineName;
    std::string SSHUser;
    int SSHPort = 0;
    std::string SSHKeyPath;
    std::string StorePath;

    // STORE/machines/NAME/FILE: where the driver keeps the VM's own files.
    std::string ResolveStorePath(std::string_view file) const;
    void writeTo(Json& object) const;
    errors::Status readFrom(const Json& object);
    // Decodes settings TEXT, reads the base fields from it and gives the object for the driver's own.
    errors::Result<Json> decodeSettings(std::string_view text);
};

class Driver {
public:
    virtual ~Driver() = default;

    virtual std::string DriverName() const = 0;
    virtual std::string GetMachineName() const = 0;
    virtual errors::Result<std::string> GetIP() = 0;
    // "tcp://IP:2376": the container engine's address.
    virtual errors::Result<std::string> GetURL() = 0;
    virtual errors::Result<State> GetState() = 0;
    virtual errors::Result<std::string> GetSSHHostname() = 0;
    virtual errors::Result<int> GetSSHPort() = 0;
    virtual std::string GetSSHKeyPath() = 0;
    virtual std::string GetSSHUsername() = 0;

    virtual errors::Status PreCreateCheck() = 0;
    virtual errors::Status Create() = 0;
    virtual errors::Status Start() = 0;
    virtual errors::Status Stop() = 0;
    virtual errors::Status Restart() = 0;
    virtual errors::Status Kill() = 0;
    virtual errors::Status Remove() = 0;

    // The settings as a JSON object, fields in a fixed order.
    virtual errors::Result<Json> GetConfigRaw() = 0;
    // Decodes settings onto the driver: missing members keep their values.
    virtual errors::Status SetConfigRaw(std::string_view json) = 0;
};

// "tcp://HOST:2376" with an IPv6 host in brackets.
std::string engineURL(std::string_view ip, int port = 2376);

} // namespace lib::machine
