/*
 * Answers every look-up from layered sources held in separate maps, the flags and the process
 * environment. The setters and readInConfig store under lower-cased keys and get lowers its
 * argument the same way, so plain map searches suffice. What get returns keeps the type its source
 * gave it, and the typed getters convert that value afterwards, so the same setting can convert
 * differently depending on which source won. Flags and the environment are consulted at call time,
 * so changes there show in the next call.
 */
#include "lib/registry/registry.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "lib/files/read.h"
#include "lib/json/decode.h"
#include "lib/text/number.h"
#include "lib/text/strings.h"

namespace lib::registry {

namespace {

// A generic decoder gives every JSON number as a floating-point value; keep that, since the boolean
// conversion treats numbers from the file differently from integer defaults.
void floatNumbers(nlohmann::json& v) {
    if (v.is_number()) {
        v = v.get<double>();
    } else if (v.is_structured()) {
        // Arrays and objects are walked in place, so {"a": [1, true]} becomes {"a": [1.0, true]};
        // other kinds of value stay as they are.
        for (auto& child : v) {
            floatNumbers(child);
        }
    }
}

std::optional<nlohmann::json> typedDefault(const FlagBinding& flag) {
    std::string text = flag.defaultText ? flag.defaultText() : std::string();
    if (flag.type == "int") {
        long long n = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The whole text must be one number in range: "12" gives 12, while "", "12x" or an
        // overflowing value gives 0.
        if (ec == std::errc() && p == text.data() + text.size()) {
            return nlohmann::json(n);
        }
        return nlohmann::json(0);
    }
    if (flag.type == "bool") {
        // Going through toBool gives a default text the same accepted spellings as any other text,
        // but yields a real boolean.
        return nlohmann::json(toBool(nlohmann::json(text)));
    }
    return nlohmann::json(text);
}

} // namespace

Registry& global() {
    static Registry registry;
    return registry;
}

errors::Status Registry::readInConfig() {
    // Clearing before the read is what leaves no stale values behind on each early return below.
    file_.clear();
    auto text = files::readFile(configFile_, json::maxDocumentBytes);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto doc = json::decode(*text, json::Rest::Ignored);
    if (!doc) {
        return errors::fail("While parsing config: {}", doc.error().message());
    }
    if (!doc->is_object()) {
        return errors::fail("While parsing config: the settings are not a JSON object");
    }
    // Only top-level keys are lowered; keys inside nested objects keep their case. If two keys
    // differ only in case, the one visited later wins.
    for (auto& [k, v] : doc->items()) {
        nlohmann::json value = v;
        floatNumbers(value);
        file_[text::lower(k)] = std::move(value);
    }
    return {};
}

void Registry::setEnvKeyReplacer(std::string from, std::string to) {
    replaceFrom_ = std::move(from);
    replaceTo_ = std::move(to);
}

std::string Registry::envName(std::string_view key) const {
    std::string name;
    for (char c : key) {
        // The cast matters because toupper is undefined for negative char values.
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // An empty search text would match at every position without advancing i, so the loop would
    // never end.
    if (!replaceFrom_.empty()) {
        std::string out;
        for (std::size_t i = 0; i < name.size();) {
            // Matching runs on the upper-cased name, so a lower-case letter in replaceFrom_ never
            // matches. Inserted text is not scanned again.
            if (name.compare(i, replaceFrom_.size(), replaceFrom_) == 0) {
                out += replaceTo_;
                i += replaceFrom_.size();
            } else {
                out += name[i++];
            }
        }
        name = out;
    }
    // The prefix is joined last, so neither the upper-casing nor the replacement touches it.
    return envPrefix_.empty() ? name : envPrefix_ + "_" + name;
}

void Registry::setDefault(std::string_view key, nlohmann::json value) {
    defaults_[text::lower(key)] = std::move(value);
}

void Registry::set(std::string_view key, nlohmann::json value) {
    overrides_[text::lower(key)] = std::move(value);
}

void Registry::bindFlag(std::string_view key, FlagBinding flag) {
    flags_[text::lower(key)] = std::move(flag);
}

std::optional<nlohmann::json> Registry::get(std::string_view rawKey) const {
    const std::string key = text::lower(rawKey);
    // This one look-up serves both ends of the order: a changed flag wins outright, an unchanged
    // one supplies only the last fallback.
    auto flag = flags_.find(key);
    if (flag != flags_.end() && flag->second.changed && flag->second.changed()) {
        return nlohmann::json(flag->second.valueText());
    }
    if (auto it = overrides_.find(key); it != overrides_.end()) {
        return it->second;
    }
    if (automaticEnv_) {
        const char* env = std::getenv(envName(key).c_str());
        // An empty variable falls through, so it cannot blank out a file value or default.
        if (env != nullptr && *env != '\0') {
            return nlohmann::json(std::string(env));
        }
    }
    if (auto it = file_.find(key); it != file_.end()) {
        return it->second;
    }
    if (auto it = defaults_.find(key); it != defaults_.end()) {
        return it->second;
    }
    if (flag != flags_.end()) {
        return typedDefault(flag->second);
    }
    return std::nullopt;
}

std::string toString(const nlohmann::json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_boolean()) {
        return v.get<bool>() ? "true" : "false";
    }
    if (v.is_number_integer()) {
        return v.dump();
    }
    if (v.is_number_float()) {
        return text::formatFloatFixed(v.get<double>());
    }
    if (v.is_null()) {
        return "";
    }
    // Arrays and objects become compact JSON. The replace handler substitutes invalid UTF-8, where
    // the default handler would throw.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool toBool(const nlohmann::json& v) {
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    // Floating-point values match no branch here and end as false, which is why a 1 from the file
    // is not true.
    if (v.is_number_integer()) {
        return v.get<long long>() != 0;
    }
    if (v.is_string()) {
        static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
        const auto& s = v.get_ref<const std::string&>();
        for (const char* y : yes) {
            if (s == y) {
                return true;
            }
        }
    }
    return false;
}

std::string Registry::getString(std::string_view key) const {
    auto v = get(key);
    return v ? toString(*v) : std::string();
}

bool Registry::getBool(std::string_view key) const {
    auto v = get(key);
    return v && toBool(*v);
}

long long Registry::getInt(std::string_view key) const {
    auto v = get(key);
    if (!v) {
        return 0;
    }
    if (v->is_number()) {
        return static_cast<long long>(v->get<double>());
    }
    if (v->is_boolean()) {
        return v->get<bool>() ? 1 : 0;
    }
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        long long n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // Partial matches are refused, so "23.5" gives 0 here although getFloat reads it as 23.5.
        if (ec == std::errc() && p == s.data() + s.size()) {
            return n;
        }
    }
    return 0;
}

double Registry::getFloat(std::string_view key) const {
    auto v = get(key);
    if (!v) {
        return 0;
    }
    if (v->is_number()) {
        return v->get<double>();
    }
    if (v->is_boolean()) {
        return v->get<bool>() ? 1 : 0;
    }
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        double d = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        // Trailing characters make the text count as no number: "1.5h" gives 0, not 1.5.
        if (ec == std::errc() && p == s.data() + s.size()) {
            return d;
        }
    }
    return 0;
}

} // namespace lib::registry
