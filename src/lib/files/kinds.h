// Error kinds of the file layer: the step that failed.
#pragma once

#include "lib/errors/error.h"

namespace lib::files {

inline constexpr lib::errors::Kind OpenError{"open"}; // a file could not be opened or created
inline constexpr lib::errors::Kind ReadError{"read"};
inline constexpr lib::errors::Kind WriteError{"write"};
inline constexpr lib::errors::Kind TooLargeError{"TooLarge"}; // longer than the reader's limit
// The other steps of a replace.
inline constexpr lib::errors::Kind ResolveError{"resolve"};
inline constexpr lib::errors::Kind ReserveError{"reserve"};
inline constexpr lib::errors::Kind ChmodError{"chmod"};
inline constexpr lib::errors::Kind TruncateError{"truncate"};
inline constexpr lib::errors::Kind SyncError{"sync"};
inline constexpr lib::errors::Kind RenameError{"rename"};

} // namespace lib::files
