/*
 * Tests FileStore on a real directory, with FakeDriver standing for a VM's driver. The fixture
 * builds sample hosts and the paths where their records should appear; the tests then look both at
 * what the store returns and at the files and modes on disk. Each test gets a fresh fixture, so
 * none depends on what another saved.
 */
#include "lib/machine/store.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "fakes/vm/fake_driver.h"
#include "lib/files/read.h"

namespace lib::machine {
namespace {

namespace fs = std::filesystem;
using fakes::HasError;
using fakes::IsOk;

class StoreTest : public ::testing::Test {
protected:
    // Must stay ahead of store, whose initializer uses its path. The "home" folder isn't created
    // here, so a test can see whether the store makes it.
    fakes::TestDir dir;
    FileStore store{(dir.path() / "home").string(), "ca.pem", "ca-key.pem"};

    Host host(const std::string& name) {
        auto d = std::make_shared<fakes::FakeDriver>();
        // The name is set in the driver as well as in the host, because the round trip looks for
        // it in the driver's text.
        d->base.MachineName = name;
        d->extra = "switch one";
        Host h;
        h.Name = name;
        h.DriverName = "fake";
        h.Driver = d;
        h.HostOptions.AuthOptions.CaCertPath = "/certs/ca.pem";
        h.HostOptions.EngineOptions.InsecureRegistry = {"a:5000", "b:5000"};
        return h;
    }
    // Spells the layout out instead of asking the store, so a change of layout makes the tests
    // fail.
    fs::path record(const std::string& name) {
        return dir.path() / "home" / "machines" / name / "config.json";
    }
};

TEST_F(StoreTest, EmptyStoreHasNothing) {
    auto there = store.Exists("tmoorpelorn");
    ASSERT_THAT(there, IsOk());
    EXPECT_FALSE(*there);
    auto names = store.List();
    ASSERT_THAT(names, IsOk());
    EXPECT_TRUE(names->empty());
    EXPECT_THAT(store.Load("tmoorpelorn"), HasError("Host does not exist: \"tmoorpelorn\""));
    EXPECT_FALSE(fs::exists(dir.path() / "home")) << "nothing is made by looking";
}

TEST_F(StoreTest, SavedRecordReadsBackWithItsDriverText) {
    ASSERT_THAT(store.Save(host("vm")), IsOk());
    // The mask keeps the nine permission bits and drops others, such as a set-group-ID bit that a
    // folder may inherit from its parent.
    EXPECT_EQ(fs::status(record("vm")).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(record("vm").parent_path()).permissions() & fs::perms::all, fs::perms(0700));

    auto loaded = store.Load("vm");
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(loaded->Name, "vm");
    EXPECT_EQ(loaded->ConfigVersion, 3);
    EXPECT_EQ(loaded->DriverName, "fake");
    // Loading makes no driver object; the driver's settings come back only as the text in
    // RawDriver.
    EXPECT_EQ(loaded->Driver, nullptr);
    EXPECT_EQ(loaded->HostOptions.AuthOptions.CaCertPath, "/certs/ca.pem");
    EXPECT_EQ(loaded->HostOptions.EngineOptions.InsecureRegistry,
              (std::vector<std::string>{"a:5000", "b:5000"}));
    // A setting followed by another member reads as "Key": "value", in the text kept for lookups.
    std::smatch m;
    // The lazy group ends at the first quote followed by a comma, so it captures just vm.
    ASSERT_TRUE(std::regex_search(loaded->RawDriver, m, std::regex("\"MachineName\": \"(.*?)\",")));
    EXPECT_EQ(m[1], "vm");

    // A record saved again without its driver keeps the driver's settings.
    ASSERT_THAT(store.Save(*loaded), IsOk());
    auto again = store.Load("vm");
    ASSERT_THAT(again, IsOk());
    // Comparing the whole text shows that a save without a driver neither loses nor reformats a
    // setting.
    EXPECT_EQ(again->RawDriver, loaded->RawDriver);
}

TEST_F(StoreTest, RewriteBringsAnOldFileToOwnerOnly) {
    ASSERT_THAT(store.Save(host("vm")), IsOk());
    // Loosens the mode by hand; the second save finds the folder in place and must still narrow
    // the file.
    fs::permissions(record("vm"), fs::perms(0644));
    ASSERT_THAT(store.Save(host("vm")), IsOk());
    EXPECT_EQ(fs::status(record("vm")).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(StoreTest, ListSkipsFilesAndHiddenFolders) {
    // Saved in reverse, so the expected order doesn't simply follow the order of creation.
    ASSERT_THAT(store.Save(host("b")), IsOk());
    ASSERT_THAT(store.Save(host("a")), IsOk());
    fs::create_directories(dir.path() / "home" / "machines" / ".hidden");
    std::ofstream(dir.path() / "home" / "machines" / "server.pem") << "x";
    auto names = store.List();
    ASSERT_THAT(names, IsOk());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreTest, RemoveTakesTheWholeFolder) {
    ASSERT_THAT(store.Save(host("vm")), IsOk());
    // A second file beside the record shows that the folder goes with all its contents, while
    // machines itself stays.
    std::ofstream(record("vm").parent_path() / "disk.vmdk") << "x";
    ASSERT_THAT(store.Remove("vm"), IsOk());
    EXPECT_FALSE(fs::exists(record("vm").parent_path()));
    EXPECT_TRUE(fs::exists(dir.path() / "home" / "machines"));
}

TEST_F(StoreTest, NamesThatAreNotOneFolderAreRefusedBeforeAnythingHappens) {
    // Seen from machines, "../config" is this folder. It holds a config.json, so without the name
    // check Load would find a file to read and Remove would delete it.
    fs::create_directories(dir.path() / "home" / "config");
    std::ofstream(dir.path() / "home" / "config" / "config.json") << "{}";
    fs::create_directories(dir.path() / "home" / "machines");
    std::vector<std::string> names{
        "", ".", "..", "../config", "a/b", "a\\b", "a\nb", std::string("a\0b", 3), "a\x7f"};
    for (const auto& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_THAT(store.Exists(name), HasError("Invalid machine name"));
        EXPECT_THAT(store.Load(name), HasError("Invalid machine name"));
        EXPECT_THAT(store.Remove(name), HasError("Invalid machine name"));
        EXPECT_THAT(store.Save(host(name)), HasError("Invalid machine name"));
    }
    // An unchecked Remove would aim at machines for "" or ".", and at home for "..".
    EXPECT_TRUE(fs::exists(dir.path() / "home" / "config" / "config.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "home" / "machines"));
}

TEST_F(StoreTest, BrokenRecordIsAnError) {
    fs::create_directories(record("vm").parent_path());
    // Valid JSON of the wrong type passes the decoder and fails in hostFromJson, with an error
    // that names the member.
    std::ofstream(record("vm")) << "{\"Name\": 5}";
    EXPECT_THAT(store.Load("vm"), HasError("Name"));
    // Opening the stream again truncates the file, so this text replaces the first and already
    // fails in the decoder.
    std::ofstream(record("vm")) << "not json";
    EXPECT_FALSE(store.Load("vm"));
}

} // namespace
} // namespace lib::machine
