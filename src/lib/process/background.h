// What the runner's two platform sides share about programs left running in the background.
#pragma once

#include "lib/process/run.h"

namespace lib::process::detail {

// Nobody feeds a background program's input: it must be Null or Inherit, its outputs too, except
// that a Child's standard output may be Read (CHILD_READS).
errors::Status checkBackgroundStreams(const Command& command, bool childReads);
// A program that run() waits for has its outputs captured, never Read.
errors::Status checkForegroundStreams(const Command& command);

} // namespace lib::process::detail
