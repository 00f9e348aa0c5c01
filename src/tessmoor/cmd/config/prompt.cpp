#include "tessmoor/cmd/config/prompt.h"

#include "lib/text/strings.h"

namespace tessmoor::cmd::config {

namespace {

lib::errors::Result<std::string> readLine(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) {
        return lib::errors::fail("{}", in.eof() ? "EOF" : "read error on standard input");
    }
    return line;
}

} // namespace

lib::errors::Result<bool> AskForYesNoConfirmation(std::string_view question,
                                                  const std::vector<std::string>& accepted,
                                                  const std::vector<std::string>& declined, std::istream& in,
                                                  std::ostream& out) {
    for (;;) {
        out << question << " [y/n]: " << std::flush;
        auto line = readLine(in);
        if (!line) {
            return std::unexpected(line.error());
        }
        const std::string answer = lib::text::lower(lib::text::trim(*line));
        if (containsString(accepted, answer)) {
            return true;
        }
        if (containsString(declined, answer)) {
            return false;
        }
        out << "Please type yes or no:\n";
    }
}

lib::errors::Result<std::string> AskForStaticValue(std::string_view question, std::istream& in,
                                                   std::ostream& out) {
    for (;;) {
        out << question << std::flush;
        auto line = readLine(in);
        if (!line) {
            return std::unexpected(line.error());
        }
        const std::string_view answer = lib::text::trim(*line);
        if (!answer.empty()) {
            return std::string(answer);
        }
        out << "--Error, please enter a value:\n";
    }
}

int posString(const std::vector<std::string>& list, std::string_view text) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == text) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool containsString(const std::vector<std::string>& list, std::string_view text) {
    return posString(list, text) != -1;
}

} // namespace tessmoor::cmd::config
