// Whether the process was started from the Windows desktop (a double-click) rather than from a console.
#pragma once

namespace lib::term {

// On Windows: the console was made for this process alone. Elsewhere there is no such start: false.
bool startedFromDesktopShell();

} // namespace lib::term
