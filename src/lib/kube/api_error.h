// Errors of the Kubernetes client. An API error is an answer of the server: its code is the HTTP status,
// its kind the reason of the server's Status ("NotFound", "AlreadyExists", "Conflict", ...) and its message
// the Status message. A transport error (no answer) has kind "Transport" and no code; the end of a watch
// stream has kind "EndOfStream".
#pragma once

#include <string_view>

#include "lib/errors/error.h"
#include "lib/kube/object.h"

namespace lib::kube {

inline constexpr std::string_view TransportError = "Transport";
inline constexpr std::string_view EndOfStream = "EndOfStream";
// A read of a watch that a stop request or a deadline ended.
inline constexpr std::string_view Stopped = "Stopped";
inline constexpr std::string_view Timeout = "Timeout";

// The error for a non-success answer with BODY (a Status, or anything else).
errors::Error apiError(int httpStatus, std::string_view body);
// The error for a Status object, as an ERROR event of a watch carries one.
errors::Error statusError(const Object& status);

// True when the server answered; its HTTP status is then err.code().
bool isApiError(const errors::Error& err);
bool isNotFound(const errors::Error& err);
bool isAlreadyExists(const errors::Error& err);
bool isConflict(const errors::Error& err);
bool isEndOfStream(const errors::Error& err);

} // namespace lib::kube
