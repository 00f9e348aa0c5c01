// Errors of the Kubernetes client. An API error is an answer of the server: its code is the HTTP status,
// its kind the reason of the server's Status (NotFound, AlreadyExists, Conflict, ...) and its message
// the Status message. A transport error (no answer) has kind "Transport" and no code; the end of a watch
// stream has kind "EndOfStream".
#pragma once

#include <string_view>

#include "lib/errors/error.h"
#include "lib/kube/object.h"

namespace lib::kube {

inline constexpr lib::errors::Kind TransportError{"Transport"};
inline constexpr lib::errors::Kind EndOfStream{"EndOfStream"};
// The reasons of the server's Status; a reason outside the list reads as Unknown.
inline constexpr lib::errors::Kind BadRequest{"BadRequest"};
inline constexpr lib::errors::Kind Unauthorized{"Unauthorized"};
inline constexpr lib::errors::Kind Forbidden{"Forbidden"};
inline constexpr lib::errors::Kind NotFound{"NotFound"};
inline constexpr lib::errors::Kind MethodNotAllowed{"MethodNotAllowed"};
inline constexpr lib::errors::Kind NotAcceptable{"NotAcceptable"};
inline constexpr lib::errors::Kind AlreadyExists{"AlreadyExists"};
inline constexpr lib::errors::Kind Conflict{"Conflict"};
inline constexpr lib::errors::Kind Gone{"Gone"};
inline constexpr lib::errors::Kind Expired{"Expired"};
inline constexpr lib::errors::Kind RequestEntityTooLarge{"RequestEntityTooLarge"};
inline constexpr lib::errors::Kind UnsupportedMediaType{"UnsupportedMediaType"};
inline constexpr lib::errors::Kind Invalid{"Invalid"};
inline constexpr lib::errors::Kind TooManyRequests{"TooManyRequests"};
inline constexpr lib::errors::Kind InternalError{"InternalError"};
inline constexpr lib::errors::Kind ServiceUnavailable{"ServiceUnavailable"};
inline constexpr lib::errors::Kind ServerTimeout{"ServerTimeout"};
inline constexpr lib::errors::Kind GatewayTimeout{"Timeout"};
inline constexpr lib::errors::Kind UnknownReason{"Unknown"};

// A read of a watch that a stop request or a deadline ended.
inline constexpr lib::errors::Kind Stopped{"Stopped"};
inline constexpr lib::errors::Kind DeadlinePassed{"DeadlinePassed"};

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
