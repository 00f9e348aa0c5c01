/*
 * Moves the fields shared by the drivers to and from JSON, and builds paths and engine addresses
 * from them. A driver calls decodeSettings first, then reads its own fields from the object it
 * returns.
 */
#include "lib/machine/driver.h"

#include "lib/json/decode.h"
#include "lib/text/path.h"

namespace lib::machine {

std::string BaseDriver::ResolveStorePath(std::string_view file) const {
    return text::joinPath(StorePath, {"machines", MachineName, file});
}

void BaseDriver::writeTo(Json& object) const {
    object["IPAddress"] = IPAddress;
    object["MachineName"] = MachineName;
    object["SSHUser"] = SSHUser;
    object["SSHPort"] = SSHPort;
    object["SSHKeyPath"] = SSHKeyPath;
    object["StorePath"] = StorePath;
}

// Fields are set in this order until one fails. With a text value for SSHPort, the address, name
// and user are already replaced while the key path and store path keep their old values.
errors::Status BaseDriver::readFrom(const Json& object) {
    return FieldReader(object)("IPAddress", IPAddress)("MachineName", MachineName)("SSHUser", SSHUser)(
               "SSHPort", SSHPort)("SSHKeyPath", SSHKeyPath)("StorePath", StorePath)
        .status();
}

errors::Result<Json> BaseDriver::decodeSettings(std::string_view text) {
    auto decoded = json::decodeOrdered(text);
    if (!decoded) {
        return std::unexpected(decoded.error());
    }
    // Needed because readField treats a non-object as having no members, so settings such as []
    // would otherwise succeed and change nothing.
    if (!decoded->is_object()) {
        return errors::fail("the driver settings are not a JSON object");
    }
    if (auto s = readFrom(*decoded); !s) {
        return std::unexpected(s.error());
    }
    return decoded;
}

std::string engineURL(std::string_view ip, int port) {
    std::string host(ip);
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return "tcp://" + host + ":" + std::to_string(port);
}

} // namespace lib::machine
