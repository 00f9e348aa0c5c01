// The one way the program ends itself: flush the standard streams, then end at once, so threads that are
// still running never meet static destructors.
#pragma once

namespace lib::process {

[[noreturn]] void exitProcess(int code);

} // namespace lib::process
