// The login's two built-in HTML pages, stored compressed in the program, and the small template step
// that fills the failure page: "{{.Name}}" actions replaced by HTML-escaped values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace pelornctl::auth {

struct FileInfo {
    std::string name;
    std::int64_t size = 0;
    std::uint32_t mode = 0664;
    std::int64_t modTime = 0; // seconds since the epoch; stored pages carry none
    bool isDir = false;
};

struct asset {
    std::string bytes;
    FileInfo info;
};

// Gunzips DATA; a failure is "Read <quoted path>: <cause>".
lib::errors::Result<std::string> bindataRead(std::string_view data, std::string_view path);

lib::errors::Result<std::string> templatesSuccessHtmlBytes();
lib::errors::Result<asset> templatesSuccessHtml();
lib::errors::Result<std::string> templatesFailureHtmlBytes();
lib::errors::Result<asset> templatesFailureHtml();

// The page stored under PATH ("templates/success.html"; back slashes count as slashes).
lib::errors::Result<std::string> Asset(std::string_view path);

using TemplateData = std::map<std::string, std::string>;

// Parsed pages by name.
class Renderer {
public:
    // Parses TEXT; an action other than "{{.Name}}" or one left open is an error.
    lib::errors::Status add(const std::string& name, std::string_view text);
    lib::errors::Result<std::string> render(const std::string& name, const TemplateData& data) const;

private:
    struct Piece {
        bool field = false;
        std::string text; // literal text, or the field's name
    };
    std::map<std::string, std::vector<Piece>> pages_;
};

// Reads "templates/<name>" for each name and parses it under that name.
lib::errors::Result<Renderer> loadTemplates(const std::vector<std::string>& names);

// Text made safe inside HTML: & < > " ' as character references.
std::string htmlEscape(std::string_view text);

} // namespace pelornctl::auth
