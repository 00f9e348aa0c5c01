#include "lib/browser/browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fakes/testdir.h"

namespace {

using namespace std::chrono_literals;

std::string waitForFile(const std::filesystem::path& p) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(p);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (!text.empty() && text.back() == '\n') {
            return text;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// A stand-in opener found on PATH writes its arguments, one per line; the address arrives whole.
TEST(Browser, HandsTheAddressOverAsOneArgument) {
    fakes::TestDir dir;
    auto out = dir / "args";
    {
        std::ofstream script(dir / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out.string() << ".tmp' && mv '"
               << out.string() << ".tmp' '" << out.string() << "'\n";
    }
    std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
    std::string path = dir.path().string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);

    const std::string url =
        "https://auth.test/oauth2/auth?a=1&b=$(touch " + (dir / "x").string() + ");c&state=\"q\"";
    ASSERT_TRUE(lib::browser::open(url));
    EXPECT_EQ(waitForFile(out), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(Browser, MissingOpenerIsAnError) {
    auto r = lib::browser::open("https://x.test/", "no-such-opener-program");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("no-such-opener-program"), std::string::npos);
}

} // namespace
