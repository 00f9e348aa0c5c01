// How the web inspector records a body: base64 text, length, and for XML, JSON and form bodies the result
// of checking them, with the byte offset of a syntax error where the check gives one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oskal/proto/proto.h"

namespace oskal::client::views::web {

using Table = std::optional<std::map<std::string, std::vector<std::string>>>;

struct SerializedBody {
    std::string RawContentType;
    std::string ContentType;
    std::string Text; // base64
    std::int64_t Length = 0;
    std::string Error;
    std::int64_t ErrorOffset = -1;
    Table Form;
};

SerializedBody makeBody(const proto::Header& header, const std::string& body);

// Query-string pairs split at "&" or ";", "+" read as a blank; a pair that fails to decode is left out
// and the first failure is returned as ERROR.
Table parseQuery(std::string_view text, std::string* error = nullptr);
Table headerTable(const proto::Header& header);

nlohmann::ordered_json toJson(const SerializedBody& b);
nlohmann::ordered_json toJson(const Table& t);

std::string base64(std::string_view bytes);

} // namespace oskal::client::views::web
