/*
 * Finds the domain and port of the project's SSH gateway. getSingleDomain connects to the current
 * context, reads the project configuration, decodes its gateway part and hands the domain names to
 * chooseDomain, which takes its streams as arguments and so works without a terminal.
 */
#include "project/single_domain.h"

#include <algorithm>
#include <iostream>
#include <istream>
#include <ostream>

#include "project/gateway.h"
#include "project/project_config.h"

namespace pelornctl::project {

lib::errors::Result<SingleDomain> getSingleDomain() {
    ProjectConfig project;
    if (auto context = project.SetContext(); !context) {
        return lib::errors::fail(context.error());
    }
    auto configuration = project.GetPelornProjectConfData();
    if (!configuration) {
        return lib::errors::fail(configuration.error());
    }
    auto gateway = decodeGateway(configuration->contains("gateway") ? (*configuration)["gateway"] : Json());
    if (!gateway) {
        return lib::errors::fail(gateway.error());
    }
    SingleDomain target;
    // The first port named "ssh" counts; without one the port stays 0, which is not an error here.
    for (const auto& port : gateway->Service.Ports) {
        if (port.Name == "ssh") {
            target.port = static_cast<int>(port.Port);
            break;
        }
    }
    std::vector<std::string> domains;
    // Anything but an object leaves the list empty, and chooseDomain then reports that no domains
    // are present.
    if (gateway->Domains.is_object()) {
        for (const auto& [name, settings] : gateway->Domains.items()) {
            domains.push_back(name);
        }
    }
    auto domain = chooseDomain(std::move(domains), std::cin, std::cout);
    if (!domain) {
        return lib::errors::fail(domain.error());
    }
    target.domain = std::move(*domain);
    return target;
}

lib::errors::Result<std::string> chooseDomain(std::vector<std::string> domains, std::istream& in,
                                              std::ostream& out) {
    if (domains.empty()) {
        return lib::errors::fail("no domains present");
    }
    if (domains.size() == 1) {
        return domains.front();
    }
    // The gateway's map has no order; name order lets the user find a domain again next time.
    std::sort(domains.begin(), domains.end());
    out << "Please select a domain: \n";
    for (std::size_t i = 0; i < domains.size(); ++i) {
        out << "[" << i + 1 << "] " << domains[i] << "\n";
    }
    out << "Choice: " << std::flush;
    long choice = 0;
    // Text, end of input and a number too large for long all become 0, which the range check
    // refuses. With b.test and a.test the list shows a.test first, so 2 picks index 1, b.test.
    if (!(in >> choice)) {
        choice = 0;
    }
    if (choice < 1 || choice > static_cast<long>(domains.size())) {
        return lib::errors::fail("incorrect choice entered");
    }
    return domains[static_cast<std::size_t>(choice - 1)];
}

} // namespace pelornctl::project
