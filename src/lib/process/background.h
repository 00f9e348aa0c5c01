// What the runner's two platform sides share about programs left running in the background.
#pragma once

#include "lib/process/run.h"

namespace lib::process::detail {

// Nobody reads or feeds a background program's pipes: its input must be Null or Inherit, its outputs
// too.
errors::Status checkBackgroundStreams(const Command& command);

} // namespace lib::process::detail
