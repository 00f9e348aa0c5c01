// Path texts, handled as text only: nothing here asks the host.
#include "ninep/ufs/paths.h"

#include <algorithm>
#include <vector>

namespace ninep::ufs {

// Root and path are expected already cleaned, since the comparison is on bytes alone:
// "/srv/a/../b" would count as below "/srv/a".
bool within(std::string_view root, std::string_view path) {
    // The general test below cannot serve "/": for "/etc" it would look for a slash at index 1 and
    // find "e".
    if (root == "/") {
        return !path.empty() && path.front() == '/';
    }
    // The size test keeps the index in range. With root "/srv/a", "/srv/ab" has "b" at index 6 and
    // is refused.
    return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

std::optional<Rel> below(std::string_view root, std::string_view path) {
    if (!within(root, path)) {
        return std::nullopt;
    }
    Rel out;
    std::string_view rest = path.substr(root == "/" ? 1 : root.size());
    while (!rest.empty()) {
        if (rest.front() == '/') {
            rest.remove_prefix(1);
            continue;
        }
        size_t slash = rest.find('/');
        out.emplace_back(rest.substr(0, slash));
        // The slash stays in rest and is skipped by the next round, so "x//y" gives two names and
        // no empty one.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!validPath(out)) {
        return std::nullopt;
    }
    return out;
}

bool validPath(const Rel& path) {
    return std::all_of(path.begin(), path.end(), [](const std::string& name) { return validName(name); });
}

std::optional<Rel> walkStep(const Rel& path, const std::string& name) {
    Rel next = path;
    if (name == "..") {
        if (!next.empty()) {
            next.pop_back();
        }
        return next;
    }
    if (name == ".") {
        return next;
    }
    if (!validName(name)) {
        return std::nullopt;
    }
    next.push_back(name);
    return next;
}

std::string joinNames(const Rel& path) {
    std::string out;
    for (const auto& n : path) {
        if (!out.empty()) {
            out += '/';
        }
        out += n;
    }
    return out;
}

} // namespace ninep::ufs
