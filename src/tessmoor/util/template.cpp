/*
 * Replaces placeholders in a single left-to-right pass over the text. Rendering and syntax
 * checking share that loop, and a null field map switches the lookup off. Inserted field text goes
 * straight to the output and is not scanned again, so braces inside a value stay as they are.
 */
#include "tessmoor/util/template.h"

namespace tessmoor::util {

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Without FIELDS only the syntax is checked.
lib::errors::Result<std::string> render(std::string_view name, std::string_view text,
                                        const TemplateFields* fields) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto open = text.find("{{", pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, open - pos));
        // The search starts behind the opening braces and takes the first "}}" found, so actions
        // do not nest.
        auto close = text.find("}}", open + 2);
        if (close == std::string_view::npos) {
            return lib::errors::fail("template: {}: unclosed action", name);
        }
        std::string_view action = trimBlanks(text.substr(open + 2, close - open - 2));
        // The size test comes first so that front() is not called on an empty view; it also
        // rejects a lone ".". For "{{ .IP }}" the action is ".IP" and the name looked up is "IP".
        if (action.size() < 2 || action.front() != '.') {
            // Doubled braces are format escapes, so an action of printf is reported as {{printf}}.
            return lib::errors::fail("template: {}: unsupported action {{{{{}}}}}", name, action);
        }
        if (fields != nullptr) {
            auto field = fields->find(action.substr(1));
            if (field == fields->end()) {
                return lib::errors::fail("template: {}: can't evaluate field {}", name, action.substr(1));
            }
            out.append(field->second);
        }
        pos = close + 2;
    }
}

} // namespace

lib::errors::Result<std::string> renderTemplate(std::string_view name, std::string_view text,
                                                const TemplateFields& fields) {
    return render(name, text, &fields);
}

lib::errors::Status parseTemplate(std::string_view name, std::string_view text) {
    // The output built during the check holds just the literal text and is dropped.
    if (auto out = render(name, text, nullptr); !out) {
        return std::unexpected(out.error());
    }
    return {};
}

} // namespace tessmoor::util
