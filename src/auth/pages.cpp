/*
 * Unpacks gzip-compressed pages embedded in the program and fills them in as small HTML templates.
 * A path leads to its compressed bytes and through `bindataRead` to plain text. `loadTemplates`
 * passes that text to a `Renderer`, which cuts it once into literal and field pieces, so that
 * rendering only joins pieces and escapes the values. A page must be added before it can be
 * rendered; failures travel back as results carrying a message.
 */
#include "auth/pages.h"

#include <algorithm>

#include "embed/pelorn_auth_pages.h"
#include "lib/text/quote.h"

namespace pelornctl::auth {

using lib::errors::fail;
using lib::errors::Result;

namespace {

Result<std::string> stored(std::string_view path) {
    auto data = pages::embedded().find(path);
    if (!data) {
        return fail("Asset {} not found", path);
    }
    return bindataRead(*data, path);
}

Result<asset> withInfo(std::string_view path) {
    auto bytes = stored(path);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // The size is that of the unpacked text, and it must be read before `bytes` is moved from on
    // the next line.
    FileInfo info{std::string(path), static_cast<std::int64_t>(bytes->size())};
    return asset{std::move(*bytes), std::move(info)};
}

} // namespace

Result<std::string> bindataRead(std::string_view data, std::string_view path) {
    auto text = lib::embed::gunzip(data);
    if (!text) {
        return fail("Read {}: {}", lib::text::quote(path), text.error().message());
    }
    return text;
}

Result<std::string> templatesSuccessHtmlBytes() {
    return stored("templates/success.html");
}
Result<asset> templatesSuccessHtml() {
    return withInfo("templates/success.html");
}
Result<std::string> templatesFailureHtmlBytes() {
    return stored("templates/failure.html");
}
Result<asset> templatesFailureHtml() {
    return withInfo("templates/failure.html");
}

// Backslashes become slashes first, so `templates\success.html` finds `templates/success.html`.
// The lookup before `stored` keeps an unknown path apart from one whose data fails to unpack,
// which gets the "can't read" message.
Result<std::string> Asset(std::string_view pathIn) {
    std::string path(pathIn);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!pages::embedded().find(path)) {
        return fail("Asset {} not found", path);
    }
    auto bytes = stored(path);
    if (!bytes) {
        return fail("Asset {} can't read by error: {}", path, bytes.error().message());
    }
    return bytes;
}

// Splits "Hi {{ .Name }}!" into literal "Hi ", field "Name" and literal "!". Empty text gives a
// page without pieces, which renders as an empty string.
lib::errors::Status Renderer::add(const std::string& name, std::string_view text) {
    std::vector<Piece> pieces;
    while (!text.empty()) {
        auto open = text.find("{{");
        if (open == std::string_view::npos) {
            pieces.push_back({false, std::string(text)});
            break;
        }
        pieces.push_back({false, std::string(text.substr(0, open))});
        auto close = text.find("}}", open);
        if (close == std::string_view::npos) {
            return fail("template: {}: unclosed action", name);
        }
        std::string_view action = text.substr(open + 2, close - open - 2);
        while (!action.empty() && action.front() == ' ') {
            action.remove_prefix(1);
        }
        while (!action.empty() && action.back() == ' ') {
            action.remove_suffix(1);
        }
        // Accepts a dot followed by letters, digits or underscores; a lone ".", a nested ".a.b"
        // and keywords such as "if" are refused. The cast matters because `isalnum` is undefined
        // for negative values.
        bool plainField = action.size() > 1 && action.front() == '.' &&
                          std::all_of(action.begin() + 1, action.end(), [](char c) {
                              return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                          });
        if (!plainField) {
            return fail("template: {}: unsupported action {}", name, lib::text::quote(action));
        }
        pieces.push_back({true, std::string(action.substr(1))});
        text.remove_prefix(close + 2);
    }
    // Stored only after the whole text has parsed, so a failed add leaves an earlier page of that
    // name in place.
    pages_[name] = std::move(pieces);
    return {};
}

// Literal pieces go out unchanged and values are escaped; a field missing from `data` adds nothing
// and is no error.
Result<std::string> Renderer::render(const std::string& name, const TemplateData& data) const {
    auto page = pages_.find(name);
    if (page == pages_.end()) {
        return fail("html/template: {} is undefined", lib::text::quote(name));
    }
    std::string out;
    for (const auto& piece : page->second) {
        if (!piece.field) {
            out += piece.text;
        } else if (auto it = data.find(piece.text); it != data.end()) {
            out += htmlEscape(it->second);
        }
    }
    return out;
}

// Pages are registered without the folder, so `render` takes "success.html". The first failure
// discards the pages loaded before it.
Result<Renderer> loadTemplates(const std::vector<std::string>& names) {
    Renderer renderer;
    for (const auto& name : names) {
        auto text = Asset("templates/" + name);
        if (!text) {
            return std::unexpected(text.error());
        }
        if (auto parsed = renderer.add(name, *text); !parsed) {
            return std::unexpected(parsed.error());
        }
    }
    return renderer;
}

// One pass over the input, so the ampersands it writes are not escaped again, while "&lt;" in the
// input becomes "&amp;lt;". A NUL becomes U+FFFD in UTF-8; other multi-byte characters pass
// through bytewise.
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '\0':
            out += "\xef\xbf\xbd";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace pelornctl::auth
