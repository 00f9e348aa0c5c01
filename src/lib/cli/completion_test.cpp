/*
 * Runs the generated script in a real bash and compares the offered words, so both the script's
 * syntax and its walk through the tree are tested. A second test checks that a stream in a failed
 * state is reported as an error.
 */
#include "lib/cli/completion.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/cli/testtree.h"

namespace {

// What bash offers after the words of LINE (the last word is the one being completed).
std::string complete(const std::string& script, const std::string& line) {
    // The process id keeps test processes running at the same time from sharing a file.
    auto file = std::filesystem::temp_directory_path() / ("completion_test." + std::to_string(getpid()));
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before bash reads it.
    std::ofstream(file) << script;
    std::string cmd = "bash -c 'source " + file.string() + "; COMP_WORDS=(" + line +
                      "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _app; echo \"${COMPREPLY[*]}\"'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        pclose(p);
    }
    std::filesystem::remove(file);
    return out;
}

TEST(BashCompletion, CompletesSubCommandsAndFlagsAlongThePath) {
    lib::cli::testtree::Tree t;
    std::ostringstream script;
    ASSERT_TRUE(lib::cli::writeBashCompletion(script, *t.root));
    EXPECT_EQ(complete(script.str(), "app lo"), "local\n");
    EXPECT_EQ(complete(script.str(), "app local \"\""), "expose start --help --logtostderr --v -v\n");
    // Neither "-v" nor "3" names a command, so the path still leads to expose.
    EXPECT_EQ(complete(script.str(), "app -v 3 local expose --s"), "--subdomain\n");
    EXPECT_EQ(complete(script.str(), "app quickstart --l"), "--location --logtostderr\n");
    EXPECT_EQ(complete(script.str(), "app quickstart l"), "list\n");
}

TEST(BashCompletion, AFailedWriteIsAnError) {
    lib::cli::testtree::Tree t;
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    EXPECT_FALSE(lib::cli::writeBashCompletion(broken, *t.root));
}

} // namespace
