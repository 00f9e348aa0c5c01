/*
 * Cleans, joins and takes apart paths purely as text, without asking a file system. cleanPath
 * splits a path into elements, uses the kept list as a stack to resolve "..", and writes what is
 * left with single separators. Both joinPath forms go through joinAll, which ends in cleanPath.
 * "/" counts as a separator whatever SEP is, so a path with backslashes may mix the two.
 */
#include "lib/text/path.h"

#include <vector>

namespace lib::text {

std::string cleanPath(std::string_view path, char sep) {
    if (path.empty()) {
        return ".";
    }
    auto isSep = [sep](char c) { return c == sep || c == '/'; };
    const bool rooted = isSep(path.front());
    std::vector<std::string_view> kept;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && isSep(path[i])) {
            ++i;
        }
        std::size_t start = i;
        while (i < path.size() && !isSep(path[i])) {
            ++i;
        }
        std::string_view elem = path.substr(start, i - start);
        if (elem.empty() || elem == ".") {
            continue;
        }
        if (elem == "..") {
            // ".." takes back the element before it unless that is an unresolved ".." too. With
            // nothing to take back, it is dropped at a root but kept in a relative path: "/../a"
            // gives "/a", "a/../.." gives "..".
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!rooted) {
                kept.push_back(elem);
            }
            continue;
        }
        kept.push_back(elem);
    }
    std::string out = rooted ? std::string(1, sep) : std::string();
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) {
            out += sep;
        }
        out.append(kept[k]);
    }
    return out.empty() ? "." : out;
}

namespace {

template <class Parts>
std::string joinAll(std::string_view first, const Parts& parts, char sep) {
    std::string joined(first);
    bool any = !first.empty();
    for (auto part : parts) {
        if (part.empty()) {
            continue;
        }
        if (any) {
            joined += sep;
        }
        joined.append(part);
        any = true;
    }
    // Nothing to join must stay "", which cleanPath would turn into ".".
    return any ? cleanPath(joined, sep) : std::string();
}

} // namespace

std::string joinPath(std::initializer_list<std::string_view> parts, char sep) {
    return joinAll("", parts, sep);
}

std::string joinPath(std::string_view base, std::initializer_list<std::string_view> parts, char sep) {
    return joinAll(base, parts, sep);
}

std::string baseName(std::string_view path, char sep) {
    // Stops at one character, so "//" is cut to "/" and not to nothing.
    while (path.size() > 1 && (path.back() == sep || path.back() == '/')) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return ".";
    }
    if (path == "/" || (sep != '/' && path.size() == 1 && path[0] == sep)) {
        return std::string(path);
    }
    auto pos = path.find_last_of(sep == '/' ? std::string_view("/") : std::string_view("/\\"));
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

} // namespace lib::text
