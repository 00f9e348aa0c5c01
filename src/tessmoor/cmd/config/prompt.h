// Questions asked on the terminal: yes or no, and a value that must not be blank. Both ask again until
// they get an answer; the end of input or a read failure is an error.
#pragma once

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tessmoor::cmd::config {

lib::errors::Result<bool> AskForYesNoConfirmation(std::string_view question,
                                                  const std::vector<std::string>& accepted,
                                                  const std::vector<std::string>& declined,
                                                  std::istream& in = std::cin, std::ostream& out = std::cout);

lib::errors::Result<std::string> AskForStaticValue(std::string_view question, std::istream& in = std::cin,
                                                   std::ostream& out = std::cout);

// As AskForStaticValue, but the terminal behind FD does not show the answer while it is typed.
lib::errors::Result<std::string> AskForSecretValue(std::string_view question, std::istream& in = std::cin,
                                                   std::ostream& out = std::cout, int fd = 0);

// The index of the first element equal to TEXT, or -1.
int posString(const std::vector<std::string>& list, std::string_view text);
bool containsString(const std::vector<std::string>& list, std::string_view text);

} // namespace tessmoor::cmd::config
