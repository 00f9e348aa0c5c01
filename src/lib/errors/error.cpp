/*
 * Builds and searches chains of errors linked by cause_, and renders errors as text. wrap adds one
 * link in front of a chain; root and is walk it from the outside in.
 */
#include "lib/errors/error.h"

#include <cstring>

namespace lib::errors {

const Error& Error::root() const noexcept {
    const Error* e = this;
    while (e->cause_) {
        e = e->cause_.get();
    }
    return *e;
}

// An empty KIND matches an error in the chain whose kind is unset.
bool Error::is(Kind kind) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e->kind_ == kind) {
            return true;
        }
    }
    return false;
}

// The message, code, kind and stack are copied out first, since CAUSE is moved into the shared
// pointer at the end.
Error wrap(std::string_view context, Error cause) {
    Error e(fmt::format("{}: {}", context, cause.message()));
    e.code_ = cause.code_;
    e.kind_ = cause.kind_;
    e.stack_ = cause.stack_;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

// Only the texts are kept: the result has no cause, code or kind, so is finds none of the joined
// errors' kinds.
Error join(std::span<const Error> errors) {
    std::string text;
    for (const auto& e : errors) {
        if (!text.empty()) {
            text += '\n';
        }
        text += e.message();
    }
    return Error(std::move(text));
}

std::string formatList(std::span<const Error> errors) {
    std::string text = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += errors[i].message();
    }
    return text + "]";
}

std::string systemMessage(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return text;
}

Error fromErrno(std::string_view context, int errnum) {
    return Error(fmt::format("{}: {}", context, systemMessage(errnum))).withCode(errnum);
}

} // namespace lib::errors
