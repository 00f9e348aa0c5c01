/*
 * Turns a folder tree into a map from relative path to one text per entry, and compares two such
 * maps. recordOutside walks the tree and has describe flatten status and content into a string, so
 * treeChanges needs nothing but string equality. Take one record before the client acts and one
 * after, with the same top and root, or the names will not match up.
 */
#include "ninep/testing/outside.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <sys/stat.h>

namespace ninep::testing {

namespace fs = std::filesystem;

namespace {

std::string describe(const fs::path& p) {
    struct stat s {};
    // lstat describes a link itself and not its target. An entry that vanishes during the walk
    // becomes "gone" and does not stop it.
    if (::lstat(p.c_str(), &s) != 0) {
        return "gone";
    }
    std::ostringstream out;
    out << std::oct << s.st_mode << std::dec << " " << s.st_uid << ":" << s.st_gid << " n" << s.st_nlink
        << " " << s.st_size << " " << s.st_mtim.tv_sec << "." << s.st_mtim.tv_nsec;
    std::error_code ec;
    if (S_ISLNK(s.st_mode)) {
        out << " -> " << fs::read_symlink(p, ec).string();
    } else if (S_ISREG(s.st_mode)) {
        std::ifstream in(p, std::ios::binary);
        // Inserting an empty file's buffer sets the stream's fail bit, so nothing may be written
        // to out after this.
        out << " " << in.rdbuf();
    }
    return out.str();
}

} // namespace

TreeRecord recordOutside(const fs::path& top, const fs::path& root) {
    TreeRecord out;
    out["."] = describe(top);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& p = it->path();
        // Compares spelling, not identity, so root must be written as top followed by the names
        // below it.
        if (p == root) {
            // The served folder's own entry is the client's; that it is still there is not.
            out[p.lexically_relative(top).string()] = "served folder";
            // Without this the walk would go into the served folder and report what the client may
            // change.
            it.disable_recursion_pending();
            continue;
        }
        out[p.lexically_relative(top).string()] = describe(p);
    }
    return out;
}

std::string treeChanges(const TreeRecord& before, const TreeRecord& after) {
    std::string changes;
    for (const auto& [name, was] : before) {
        auto it = after.find(name);
        if (it == after.end()) {
            changes += name;
            changes += ": removed\n";
        } else if (it->second != was) {
            changes += fmt::format("{}: {} became {}\n", name, was, it->second);
        }
    }
    for (const auto& [name, now] : after) {
        if (!before.contains(name)) {
            changes += name + ": added\n";
        }
    }
    return changes;
}

} // namespace ninep::testing
