// Error values: a message with an optional cause, a retriable mark, a numeric code and a kind tag.
// Fallible functions return Result<T>; wrapping builds "context: cause", joining puts one error per line.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lib::errors {

// What sort of failure an error is, for the callers that act on it: a name declared once, as a constant
// beside the code that gives it (inline constexpr Kind NotFound{"NotFound"}), and compared by that name.
// Its text is no message; nothing prints it.
class Kind {
public:
    constexpr Kind() = default;
    constexpr explicit Kind(std::string_view name) : name_(name) {}
    constexpr std::string_view name() const noexcept { return name_; }
    constexpr bool empty() const noexcept { return name_.empty(); }
    friend constexpr bool operator==(Kind a, Kind b) noexcept { return a.name_ == b.name_; }

private:
    // Names are literals, so the view never dangles.
    std::string_view name_;
};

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
    // The kind, such as lib::kube::NotFound; empty when unset.
    Kind kind() const noexcept { return kind_; }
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
    Error& withKind(Kind kind) & {
        kind_ = kind;
        return *this;
    }
    Error&& withKind(Kind kind) && {
        kind_ = kind;
        return std::move(*this);
    }
    Error&& withStack(std::string frame) && {
        stack_.push_back(std::move(frame));
        return std::move(*this);
    }

    // True when this error or one of its causes has the kind.
    bool is(Kind kind) const noexcept;

    friend Error wrap(std::string_view context, Error cause);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    bool retriable_ = false;
    int code_ = 0;
    Kind kind_;
    std::vector<std::string> stack_;
};

// What a fallible function returns: std::expected that cannot be dropped unread.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result() = default;
    // From any expected of the same error, as code outside the program's layers gives them.
    template <class U>
    requires std::is_constructible_v<std::expected<T, Error>, std::expected<U, Error>>
    Result(std::expected<U, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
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
