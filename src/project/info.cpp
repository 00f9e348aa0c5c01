#include "project/info.h"

#include <fmt/format.h>

namespace pelornctl::project {

using lib::errors::fail;
using lib::errors::Result;

namespace {

constexpr std::string_view authorizedKeysKey = "ssh.authorizedKeys";

std::string valueOf(const DataMap& data, std::string_view key) {
    auto it = data.find(key);
    return it == data.end() ? std::string() : it->second;
}

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\v\f";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

} // namespace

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
    const std::string keys(trimSpace(valueOf(secret, authorizedKeysKey)));
    if (keys.empty()) {
        return out + " <none>\n";
    }
    std::string_view rest = keys;
    while (true) {
        auto nl = rest.find('\n');
        out += fmt::format("{}\n\n", rest.substr(0, nl));
        if (nl == std::string_view::npos) {
            return out;
        }
        rest.remove_prefix(nl + 1);
    }
}

Result<std::string> appendAuthorizedKey(std::string_view keys, std::string_view key) {
    // A single blank is how the secret says that no key is stored.
    std::string text = keys == " " ? std::string() : std::string(keys);
    if (text.find(key) != std::string::npos) {
        return fail("Public Key already present");
    }
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    return text + std::string(key);
}

} // namespace pelornctl::project
