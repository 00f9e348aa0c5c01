// Error values: a message with an optional cause, a retriable mark, a numeric code and a kind tag.
// Fallible functions return Result<T>; wrapping builds "context: cause", joining puts one error per line.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/errors/stack.h"

namespace lib::errors {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // The whole text, the causes' texts included.
    const std::string& message() const noexcept { return message_; }
    // The wrapped error, or null.
    const Error* cause() const noexcept { return cause_.get(); }
    // The innermost error of the chain.
    const Error& root() const noexcept;

    bool retriable() const noexcept { return retriable_; }
    // A numeric detail such as an HTTP status or an errno value; 0 when unset.
    int code() const noexcept { return code_; }
    // A short machine-readable tag such as "NotFound"; empty when unset.
    const std::string& kind() const noexcept { return kind_; }
    // Frames recorded with withStack, innermost first.
    const std::vector<std::string>& stack() const noexcept { return stack_; }

    Error& markRetriable(bool on = true) & {
        retriable_ = on;
        return *this;
    }
    Error&& markRetriable(bool on = true) && {
        retriable_ = on;
        return std::move(*this);
    }
    Error& withCode(int code) & {
        code_ = code;
        return *this;
    }
    Error&& withCode(int code) && {
        code_ = code;
        return std::move(*this);
    }
    Error& withKind(std::string kind) & {
        kind_ = std::move(kind);
        return *this;
    }
    Error&& withKind(std::string kind) && {
        kind_ = std::move(kind);
        return std::move(*this);
    }
    Error&& withStack(std::string frame) && {
        stack_.push_back(std::move(frame));
        return std::move(*this);
    }

    // Return addresses recorded where this error was last wrapped or joined; null for a plain error.
    const Frames& frames() const noexcept { return frames_; }

    // True when this error or one of its causes has the kind.
    bool is(std::string_view kind) const noexcept;

    friend Error wrap(std::string_view context, Error cause);
    friend Error join(std::span<const Error> errors);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    bool retriable_ = false;
    int code_ = 0;
    std::string kind_;
    std::vector<std::string> stack_;
    Frames frames_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// "context: cause". The result keeps the cause's code and kind; the retriable mark stays on the cause,
// because a retry looks at the outermost error only.
Error wrap(std::string_view context, Error cause);
// All messages, one per line.
Error join(std::span<const Error> errors);
// "[e1 e2]": how a list of errors prints as a value.
std::string formatList(std::span<const Error> errors);

// The error text of an errno value, as the C library words it.
std::string systemMessage(int errnum);
// "context: <system message>" with the errno value as code.
Error fromErrno(std::string_view context, int errnum);

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

// Passes an error up with context: return errors::wrapped("Error reading x", r.error());
inline std::unexpected<Error> wrapped(std::string_view context, Error cause) {
    return std::unexpected<Error>(wrap(context, std::move(cause)));
}

} // namespace lib::errors
