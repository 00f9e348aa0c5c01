// The project package's start-up: help texts and the registrations of the project commands, in the
// order their help output relies on. Runs once per process.
#pragma once

namespace pelornctl::project {

void init();

} // namespace pelornctl::project
