// Help-text normalisers: long help written indented in the source, with light Markdown, becomes plain
// text; examples are trimmed and indented by two blanks.
#pragma once

#include <string>
#include <string_view>

namespace pelornctl::cmd::templates {

inline constexpr std::string_view Indentation = "  ";

// dedent, Markdown to plain text, trim. An empty text stays empty.
std::string LongDesc(std::string_view s);
// trim, then every line trimmed and indented by two blanks. An empty text stays empty.
std::string Examples(std::string_view s);

// The steps, exposed for tests.
std::string dedent(std::string_view s);
std::string markdown(std::string_view s);
std::string indent(std::string_view s);

} // namespace pelornctl::cmd::templates
