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

std::string joinPath(std::initializer_list<std::string_view> parts, char sep) {
    std::string joined;
    bool any = false;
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
    return any ? cleanPath(joined, sep) : std::string();
}

} // namespace lib::text
