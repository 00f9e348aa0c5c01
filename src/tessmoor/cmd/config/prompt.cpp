/*
 * Puts a question on one stream and reads a line from another, again and again until an answer is
 * accepted or reading fails. The two value questions share one loop and differ in the reader they
 * pass to it, one plain and one without echo.
 */
#include "tessmoor/cmd/config/prompt.h"

#include "lib/term/noecho.h"
#include "lib/text/strings.h"

namespace tessmoor::cmd::config {

namespace {

// A last line without a line break still counts as an answer; EOF is reported when nothing at all
// is left to read.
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
        // The prompt ends without a line break, so it is flushed to be visible while the read
        // waits.
        out << question << " [y/n]: " << std::flush;
        auto line = readLine(in);
        if (!line) {
            return std::unexpected(line.error());
        }
        // The answer is trimmed and lowered before the lookup, so "  Y " matches y. The words in
        // both lists must therefore be lowercase, or they could not match.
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

namespace {

// Asks QUESTION until READ gives an answer that is not blank.
template <class Read>
lib::errors::Result<std::string> askForValue(std::string_view question, std::ostream& out, Read read) {
    for (;;) {
        out << question << std::flush;
        auto line = read();
        if (!line) {
            return std::unexpected(line.error());
        }
        // The view points into the line just read, so the answer is copied into a string before
        // that line goes away.
        const std::string_view answer = lib::text::trim(*line);
        if (!answer.empty()) {
            return std::string(answer);
        }
        out << "--Error, please enter a value:\n";
    }
}

} // namespace

lib::errors::Result<std::string> AskForStaticValue(std::string_view question, std::istream& in,
                                                   std::ostream& out) {
    return askForValue(question, out, [&] { return readLine(in); });
}

lib::errors::Result<std::string> AskForSecretValue(std::string_view question, std::istream& in,
                                                   std::ostream& out, int fd) {
    return askForValue(question, out, [&] { return lib::term::readLineNoEcho(in, fd); });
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
