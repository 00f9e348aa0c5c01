// Whether a standard stream is an interactive console rather than a file or a pipe.
#pragma once

namespace lib::term {

bool stdoutIsConsole();

} // namespace lib::term
