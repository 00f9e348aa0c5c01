/*
 * Turns a failed answer from the API server into an error with a message, a numeric code and a
 * kind, which the predicates at the end then test. A body that is a Status object supplies its own
 * message and reason; for other bodies the kind comes from the HTTP status and a short excerpt is
 * added to the message.
 */
#include "lib/kube/api_error.h"

namespace lib::kube {

namespace {

constexpr errors::Kind reasons[] = {BadRequest,
                                    Unauthorized,
                                    Forbidden,
                                    NotFound,
                                    MethodNotAllowed,
                                    NotAcceptable,
                                    AlreadyExists,
                                    Conflict,
                                    Gone,
                                    Expired,
                                    RequestEntityTooLarge,
                                    UnsupportedMediaType,
                                    Invalid,
                                    TooManyRequests,
                                    InternalError,
                                    ServiceUnavailable,
                                    ServerTimeout,
                                    GatewayTimeout};

// The kind of the reason a Status names.
errors::Kind reasonKind(std::string_view reason) {
    for (errors::Kind k : reasons) {
        if (k.name() == reason) {
            return k;
        }
    }
    // A reason outside the table is not an error in itself; callers still have the code to go by.
    return UnknownReason;
}

// The reason a server gives for a status when its answer carries none.
errors::Kind reasonFor(int status) {
    // Where one status covers several reasons a single one is picked: 409 gives Conflict, not
    // AlreadyExists, and 410 gives Expired, not Gone.
    switch (status) {
    case 400:
        return BadRequest;
    case 401:
        return Unauthorized;
    case 403:
        return Forbidden;
    case 404:
        return NotFound;
    case 405:
        return MethodNotAllowed;
    case 409:
        return Conflict;
    case 410:
        return Expired;
    case 415:
        return UnsupportedMediaType;
    case 422:
        return Invalid;
    case 429:
        return TooManyRequests;
    case 500:
        return InternalError;
    case 503:
        return ServiceUnavailable;
    case 504:
        return GatewayTimeout;
    default:
        return UnknownReason;
    }
}

// Keeps at most the first 200 bytes and turns control characters into spaces, so a page of several
// lines becomes one line of message.
std::string printableExcerpt(std::string_view body) {
    std::string out;
    for (char c : body.substr(0, 200)) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? ' ' : c;
    }
    return out;
}

// A missing field and one that is not a text both come back empty, so callers need a single test.
std::string textField(const Object& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

errors::Error statusError(const Object& status) {
    // Anything but an object is treated as an empty one, which ends as code 500 with
    // InternalError.
    Object s = status.is_object() ? status : Object::object();
    auto codeField = s.find("code");
    int code = codeField != s.end() && codeField->is_number_integer() ? codeField->get<int>() : 500;
    std::string message = textField(s, "message");
    const std::string reasonText = textField(s, "reason");
    // The code decides only when no reason is given. A reason "Foo" with code 404 becomes
    // UnknownReason, yet the message built below still names "Foo".
    const errors::Kind reason = reasonText.empty() ? reasonFor(code) : reasonKind(reasonText);
    if (message.empty()) {
        message = fmt::format("the server answered with HTTP status {} ({})", code,
                              reasonText.empty() ? reason.name() : std::string_view(reasonText));
    }
    return errors::Error(std::move(message)).withCode(code).withKind(reason);
}

errors::Error apiError(int httpStatus, std::string_view body) {
    // With exceptions off, a body that is not JSON comes back as a discarded value instead of
    // throwing.
    auto status = Object::parse(body.begin(), body.end(), nullptr, false);
    // The object test must come before value(), which throws on other types. The default is a JSON
    // value rather than a string, so a "kind" that is a number compares unequal instead of
    // throwing.
    if (!status.is_discarded() && status.is_object() && status.value("kind", Object()) == "Status") {
        auto e = statusError(status);
        // The HTTP status replaces whatever code the body carried.
        return std::move(e).withCode(httpStatus);
    }
    std::string message =
        fmt::format("the server answered with HTTP status {} ({})", httpStatus, reasonFor(httpStatus).name());
    if (!body.empty()) {
        message += ": " + printableExcerpt(body);
    }
    return errors::Error(std::move(message)).withCode(httpStatus).withKind(reasonFor(httpStatus));
}

bool isApiError(const errors::Error& err) {
    return err.code() >= 300 && err.code() <= 599;
}
bool isNotFound(const errors::Error& err) {
    // Goes by the code alone, so a 404 with an unfamiliar reason still counts.
    return err.code() == 404;
}
bool isAlreadyExists(const errors::Error& err) {
    return err.code() == 409 && err.is(AlreadyExists);
}
bool isConflict(const errors::Error& err) {
    // Takes every 409 that isAlreadyExists does not, so the two never both hold; a 409 without a
    // Status body lands here.
    return err.code() == 409 && !err.is(AlreadyExists);
}
bool isEndOfStream(const errors::Error& err) {
    return err.is(EndOfStream);
}

} // namespace lib::kube
