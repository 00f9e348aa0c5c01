// One-line text forms of the 9P records, for debug printing of messages, stats and qids.
#pragma once

#include "ninep/fcall.h"

#include <string>

namespace ninep {

std::string String(const Fcall& fc);
std::string String(const Dir& d);
std::string String(const Qid& q);
// The letters of a mode or permission word's kind bits followed by its low nine bits in octal.
std::string permToString(uint32_t perm);

} // namespace ninep
