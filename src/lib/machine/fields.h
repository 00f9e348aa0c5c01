// Reading and writing the members of a settings object by field name, the way every record of this layer
// is stored: a missing member keeps the field's value, a member of another type is an error, others are
// ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/error.h"

namespace lib::machine {

using Json = nlohmann::ordered_json;

errors::Status readField(const Json& object, std::string_view key, std::string& out);
errors::Status readField(const Json& object, std::string_view key, int& out);
errors::Status readField(const Json& object, std::string_view key, bool& out);
errors::Status readField(const Json& object, std::string_view key, std::vector<std::string>& out);

// Reads several fields in turn, keeping the first error: FieldReader(j)("A", a)("B", b).status().
class FieldReader {
public:
    explicit FieldReader(const Json& object) : object_(object) {}
    template <class T>
    FieldReader& operator()(std::string_view key, T& out) {
        if (status_) {
            status_ = readField(object_, key, out);
        }
        return *this;
    }
    const errors::Status& status() const { return status_; }

private:
    const Json& object_;
    errors::Status status_;
};

} // namespace lib::machine
