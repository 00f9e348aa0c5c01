// Component options for the in-VM daemon, written component.key=value, as a repeatable flag value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/value.h"

namespace tessmoor::util {

struct ExtraOption {
    std::string Component;
    std::string Key;
    std::string Value;

    // "component.key=value"
    std::string String() const;
};

class ExtraOptionSlice : public lib::cli::Value {
public:
    // Appends one option: the text up to the first "." is the component, then up to the first "=" the key,
    // the rest the value. The list is unchanged on failure.
    lib::errors::Status set(std::string_view value) override;
    // The options' text forms joined by one blank.
    std::string str() const override;
    std::string type() const override { return "ExtraOption"; }

    const std::vector<ExtraOption>& options() const { return options_; }
    void push_back(ExtraOption o) { options_.push_back(std::move(o)); }

private:
    std::vector<ExtraOption> options_;
};

} // namespace tessmoor::util
