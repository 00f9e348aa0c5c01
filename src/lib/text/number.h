// Number texts in the forms the tool's messages and settings use.
#pragma once

#include <string>

namespace lib::text {

// Shortest text that reads back as D, never with an exponent: 3, 0.5, 1000000.
std::string formatFloatFixed(double d);
// Shortest digits that read back as D, with an exponent when it is below -4 or at least 6:
// 2048, 123456, 1e+06, 1.5e-05.
std::string formatFloatGeneral(double d);

} // namespace lib::text
