#include "cmd/local.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fakes/testdir.h"
#include "lib/log/log.h"
#include "tessmoor/constants/constants.h"

namespace pelornctl::cmd {
namespace {

class LocalGroup : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        setenv("TESSMOOR_HOME", (home / "x" / ".tmoorpelorn").c_str(), 1);
        tessmoor::constants::init();
        init();
        lib::log::setLayout(lib::log::Layout::Plain);
    }
    void writeSettings(const std::string& text) {
        std::filesystem::create_directories(home / ".pelorn" / "config");
        std::ofstream(home / ".pelorn" / "config" / "config.json") << text;
    }
    bool allFoldersExist() const {
        for (const auto& d : localDirs()) {
            if (!std::filesystem::is_directory(d)) {
                return false;
            }
        }
        return true;
    }
    fakes::TestDir home;
};

TEST_F(LocalGroup, NineFoldersInsideTheLocalClusterFolder) {
    const std::string base = (home / "x" / ".tmoorpelorn").string();
    const std::vector<std::string> want{base,
                                        base + "/certs",
                                        base + "/machines",
                                        base + "/cache",
                                        base + "/cache/iso",
                                        base + "/cache/stelland",
                                        base + "/config",
                                        base + "/addons",
                                        base + "/logs"};
    EXPECT_EQ(localDirs(), want);
    EXPECT_EQ(localCmd().name(), "local");
    EXPECT_FALSE(localCmd().runnable());
}

TEST_F(LocalGroup, MissingLoginEndsAfterTheFoldersAreMade) {
    EXPECT_EXIT(localPreRun(localCmd(), {}), ::testing::ExitedWithCode(1),
                "level=error msg=\"Login using pelornctl login\"");
    EXPECT_TRUE(allFoldersExist()); // made before the check, by the child that ended
}

TEST_F(LocalGroup, AStoredTokenEvenEmptyLetsTheCommandGoOn) {
    writeSettings(R"({"token": ""})");
    localPreRun(localCmd(), {});
    EXPECT_TRUE(allFoldersExist());
}

TEST_F(LocalGroup, UnreadableSettingsAreFatal) {
    writeSettings("not json");
    EXPECT_EXIT(localPreRun(localCmd(), {}), ::testing::ExitedWithCode(1),
                "level=fatal msg=\"Could not decode");
}

TEST_F(LocalGroup, AFolderThatCannotBeMadeIsFatal) {
    std::filesystem::create_directories(home / "x");
    std::ofstream(home / "x" / ".tmoorpelorn") << "a file where the folder should be";
    EXPECT_EXIT(localPreRun(localCmd(), {}), ::testing::ExitedWithCode(1), "level=fatal");
}

} // namespace
} // namespace pelornctl::cmd
