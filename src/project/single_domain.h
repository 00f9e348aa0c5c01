// The project's SSH gateway as the quick start and the port forwarding reach it: the public domain
// (chosen by number when the gateway lists several) and the port of the gateway's port named "ssh".
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "lib/errors/error.h"

namespace pelornctl::project {

struct SingleDomain {
    std::string domain;
    int port = 0; // 0 when the gateway has no port named "ssh"
};

// Reads the project's configuration from the current context's cluster.
lib::errors::Result<SingleDomain> getSingleDomain();

// The one domain, or the one the user picks by number: the list goes to OUT in name order, the
// number comes from IN (what is no number counts as 0).
lib::errors::Result<std::string> chooseDomain(std::vector<std::string> domains, std::istream& in,
                                              std::ostream& out);

} // namespace pelornctl::project
