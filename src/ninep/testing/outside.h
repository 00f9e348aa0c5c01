// What lies outside a served folder, recorded so that a test can show a client changed none of it: every
// entry below top but those below root, each with its kind, mode, owner, link count, size, modification
// time and content (a file's bytes, a link's target).
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace ninep::testing {

using TreeRecord = std::map<std::string, std::string>;

TreeRecord recordOutside(const std::filesystem::path& top, const std::filesystem::path& root);

// The entries that differ between two records, one line each; empty when they agree.
std::string treeChanges(const TreeRecord& before, const TreeRecord& after);

} // namespace ninep::testing
