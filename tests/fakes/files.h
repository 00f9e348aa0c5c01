// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fakes {

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& data) {
    // The temporary stream closes with this statement, so a later read sees the data.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

} // namespace fakes
