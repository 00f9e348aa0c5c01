// Files built into the program, looked up by their stored name (see pelorn_embed in cmake/Pelorn.cmake).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::embed {

struct File {
    std::string_view name;
    std::string_view data;
};

class Table {
public:
    Table(std::span<const File> files, bool compressed) : files_(files), compressed_(compressed) {}

    // The stored bytes of NAME (gzip-compressed when the folder was embedded with GZIP).
    std::optional<std::string_view> find(std::string_view name) const;
    // The file's content, decompressed when needed. A missing name gives "Asset <name> not found".
    errors::Result<std::string> read(std::string_view name) const;
    std::span<const File> files() const { return files_; }
    bool compressed() const { return compressed_; }

private:
    std::span<const File> files_;
    bool compressed_;
};

// Decompresses a gzip stream.
errors::Result<std::string> gunzip(std::string_view data);

} // namespace lib::embed
