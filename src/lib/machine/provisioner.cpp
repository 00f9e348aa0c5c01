/*
 * Keeps a process-wide table of provisioner factories and picks one for a VM. Detection reads
 * os-release through the commander, extracts the identifier and makes each candidate in name order
 * until one accepts it. Registration takes no lock, so it must be over before other threads read
 * the table.
 */
#include "lib/machine/provisioner.h"

#include "lib/text/quote.h"

namespace lib::machine {
namespace {

// Built at first use, so registering from another file's static initialiser works too.
std::map<std::string, ProvisionerFactory>& registry() {
    static std::map<std::string, ProvisionerFactory> all;
    return all;
}

std::string_view unquote(std::string_view v) {
    // The length check keeps a lone quote from matching itself as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

} // namespace

void registerProvisioner(std::string name, ProvisionerFactory make) {
    // Registering a name again replaces its factory.
    registry()[std::move(name)] = std::move(make);
}

const std::map<std::string, ProvisionerFactory>& provisioners() {
    return registry();
}

std::string releaseId(std::string_view osRelease) {
    while (!osRelease.empty()) {
        auto end = osRelease.find('\n');
        std::string_view line = osRelease.substr(0, end);
        osRelease = end == std::string_view::npos ? std::string_view{} : osRelease.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Anchored at the line's start, so "VERSION_ID=" and "ID_LIKE=" do not match.
        if (line.starts_with("ID=")) {
            return std::string(unquote(line.substr(3)));
        }
    }
    return {};
}

errors::Result<std::unique_ptr<Provisioner>> detectProvisioner(const std::shared_ptr<Driver>& driver,
                                                               Commander& commander) {
    auto osRelease = commander.run("cat /etc/os-release");
    if (!osRelease) {
        return errors::wrapped("Error getting SSH command", osRelease.error());
    }
    std::string id = releaseId(*osRelease);
    for (const auto& [name, make] : registry()) {
        auto p = make(driver);
        if (p && p->CompatibleWithHost(id)) {
            return p;
        }
    }
    return errors::fail("No provisioner found for the VM's operating system {}", text::quote(id));
}

} // namespace lib::machine
