// Flag values: the interface a flag set parses into, and the built-in kinds (bool, string, int, int32,
// comma-separated list, unsplit list). Each built-in value writes into a variable owned by the caller, or
// into its own storage when none is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace lib::cli {

using lib::errors::Result;
using lib::errors::Status;

class Value {
public:
    virtual ~Value() = default;
    // The current value as text; for a flag's default this text is what help shows.
    virtual std::string str() const = 0;
    // Parses TEXT into the value; the error text says why it was refused.
    virtual Status set(std::string_view text) = 0;
    // The type word shown in help ("string", "int32", "strings", or a program's own word).
    virtual std::string type() const = 0;
    // A boolean flag takes no separate value on the command line.
    virtual bool isBool() const { return false; }
};

class BoolValue : public Value {
public:
    explicit BoolValue(bool* target = nullptr) : p_(target ? target : &own_) {}
    std::string str() const override { return *p_ ? "true" : "false"; }
    Status set(std::string_view text) override;
    std::string type() const override { return "bool"; }
    bool isBool() const override { return true; }
    bool get() const { return *p_; }

private:
    bool own_ = false;
    bool* p_;
};

class StringValue : public Value {
public:
    explicit StringValue(std::string* target = nullptr) : p_(target ? target : &own_) {}
    std::string str() const override { return *p_; }
    Status set(std::string_view text) override;
    std::string type() const override { return "string"; }
    const std::string& get() const { return *p_; }

private:
    std::string own_;
    std::string* p_;
};

class IntValue : public Value {
public:
    explicit IntValue(int* target = nullptr) : p_(target ? target : &own_) {}
    std::string str() const override { return std::to_string(*p_); }
    Status set(std::string_view text) override;
    std::string type() const override { return "int"; }
    int get() const { return *p_; }

private:
    int own_ = 0;
    int* p_;
};

class Int32Value : public Value {
public:
    explicit Int32Value(std::int32_t* target = nullptr) : p_(target ? target : &own_) {}
    std::string str() const override { return std::to_string(*p_); }
    Status set(std::string_view text) override;
    std::string type() const override { return "int32"; }
    std::int32_t get() const { return *p_; }

private:
    std::int32_t own_ = 0;
    std::int32_t* p_;
};

// The two list kinds share this: the first use on the command line replaces the default, later uses
// append; the text form is the items as one CSV record in brackets.
class ListValue : public Value {
public:
    std::string str() const override;
    const std::vector<std::string>& get() const { return *p_; }

protected:
    explicit ListValue(std::vector<std::string>* target) : p_(target ? target : &own_) {}
    void add(std::vector<std::string> items);

private:
    std::vector<std::string> own_;
    std::vector<std::string>* p_;
    bool changed_ = false;
};

// A repeatable list whose every use is split at commas, CSV-style ("a,\"b,c\"" gives a and b,c).
class StringSliceValue : public ListValue {
public:
    explicit StringSliceValue(std::vector<std::string>* target = nullptr) : ListValue(target) {}
    Status set(std::string_view text) override;
    std::string type() const override { return "strings"; }
};

// A repeatable list that takes each use whole, commas included.
class StringArrayValue : public ListValue {
public:
    explicit StringArrayValue(std::vector<std::string>* target = nullptr) : ListValue(target) {}
    Status set(std::string_view text) override;
    std::string type() const override { return "stringArray"; }
};

// Number and boolean readers shared by the values, also for a program's own value types.
// Errors read 'parsing "x": invalid syntax' or 'parsing "x": value out of range'.
Result<bool> parseBool(std::string_view text);
Result<long long> parseInt(std::string_view text, long long min, long long max);

// One CSV record: fields split at commas, a field in double quotes may hold commas and "" for a quote.
Result<std::vector<std::string>> splitCsv(std::string_view text);
// The reverse: fields joined with commas, quoted where a field needs it.
std::string joinCsv(const std::vector<std::string>& fields);

} // namespace lib::cli
