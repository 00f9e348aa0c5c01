/*
 * Drives Set, WriteConfig and run against a real settings file in a temporary home, then compares
 * the returned message, the bytes on disk and the calls the machine double recorded. A test seeds
 * the file through local.write or starts without one, calls Set with vm.machine(), and reads the
 * file back. Because Set runs the callbacks before it writes, a failing callback has to leave the
 * old file in place, and several tests rest on that order. googletest builds a new fixture for
 * each test, so neither the recorded calls nor the temporary home carry over.
 */
#include "tessmoor/cmd/config/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/matchers.h"
#include "fakes/run.h"
#include "tessmoor/cmd/config/testenv.h"

namespace tessmoor::cmd::config {
namespace {

using fakes::HasError;
using fakes::IsOk;

class SettingsStore : public ::testing::Test {
protected:
    LocalHome local;
    MachineDouble vm;
};

// Only the names are read here, so a machine that cannot act is enough. ElementsAre checks order
// and count together: a row added, dropped or moved in the table has to be changed here too.
TEST_F(SettingsStore, TableHoldsTheRowsInHelpOrder) {
    std::vector<std::string> names;
    for (const auto& row : settings(unavailableMachine())) {
        names.push_back(row.name);
    }
    EXPECT_THAT(
        names, ::testing::ElementsAre("vm-driver", "v", "cpus", "disk-size", "host-only-cidr", "memory",
                                      "log_dir", "kubernetes-version", "iso-url", "WantUpdateNotification",
                                      "ReminderWaitPeriodInHours", "WantReportError", "WantReportErrorPrompt",
                                      "WantKubectlDownloadMsg", "profile", "dashboard", "addon-manager",
                                      "default-storageclass", "kube-dns", "heapster", "ingress", "registry",
                                      "registry-creds", "hyperv-virtual-switch", "use-vendored-driver"));
}

// Covers refusals from the name lookup, from the validations and from the setters. All of them
// must end before the write.
TEST_F(SettingsStore, RefusedValuesLeaveTheFileAlone) {
    struct Case {
        const char* name;
        const char* value;
        std::string error;
    };
    // Brackets in the expected text show where a value was refused. run wraps validation failures,
    // as in "[cpus must be > 0]", while an unknown name and a setter's parse error, such as "yes"
    // for WantReportError, come back bare. Names are matched with their case, so Cpus is unknown.
    const Case cases[] = {
        {"foo", "1", "Property name foo not found"},
        {"Cpus", "1", "Property name Cpus not found"},
        {"cpus", "0", "[cpus must be > 0]"},
        {"v", "-3", "[v must be > 0]"},
        {"cpus", "two", "[cpus:parsing \"two\": invalid syntax]"},
        {"memory", "99999999999999999999", "[memory:parsing \"99999999999999999999\": value out of range]"},
        {"WantReportError", "yes", "parsing \"yes\": invalid syntax"},
        {"ReminderWaitPeriodInHours", "1.5", "parsing \"1.5\": invalid syntax"},
        {"disk-size", "20GiB", "[Not valid disk size: invalid size: '20GiB']"},
        {"vm-driver", "kvm", "[Driver kvm is not supported]"},
        {"host-only-cidr", "192.168.99.1", "[Error parsing CIDR: invalid CIDR address: 192.168.99.1]"},
        {"host-only-cidr", "10.0.0.1/33", "[Error parsing CIDR: invalid CIDR address: 10.0.0.1/33]"},
        {"host-only-cidr", "fd00::1/129", "[Error parsing CIDR: invalid CIDR address: fd00::1/129]"},
        {"log_dir", "/nonexistent/logs",
         "[log_dir path is not valid: stat /nonexistent/logs: No such file or directory]"},
        {"iso-url", "://nowhere", "[://nowhere is not a valid URL]"},
        {"ingress", "true", "[Cannot enable/disable invalid addon ingress]"},
    };
    // This text already has the form encode produces, so rewriting the same map would give the
    // same bytes. The stat taken before the loop is what can reveal such a rewrite.
    const std::string before = "{\n    \"cpus\": 2\n}";
    local.write(before);
    struct stat st0 {};
    ASSERT_EQ(::stat(local.file().c_str(), &st0), 0);
    for (const auto& c : cases) {
        auto st = Set(c.name, c.value, vm.machine());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
    }
    struct stat st1 {};
    ASSERT_EQ(::stat(local.file().c_str(), &st1), 0);
    EXPECT_EQ(local.read(), before);
    // A write in place would move the modification time, and a file renamed over the old one would
    // have another inode; together the two checks cover both ways of writing.
    EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
    EXPECT_EQ(st1.st_ino, st0.st_ino);
    // Even the ingress row stops before the machine is asked for its driver: the double's isAddon
    // does not know the name, and isAddon records nothing.
    EXPECT_TRUE(vm.calls.empty());
}

// The type stored depends on the row's setter, not on how the text looks: "0" becomes false for
// use-vendored-driver, "T" becomes true, and "20 GB" stays the string as typed.
TEST_F(SettingsStore, AcceptedValuesAreStoredWithTheirTypes) {
    // log_dir is accepted only if the path exists, so the temporary home itself serves as the
    // value.
    const std::string dir = local.home.path().string();
    for (auto [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"memory", "4096"},
                                                          {"WantReportError", "T"},
                                                          {"disk-size", "20 GB"},
                                                          {"vm-driver", "hyperv"},
                                                          {"host-only-cidr", "fd00:1::/64"},
                                                          {"iso-url", "https://example.test/x.iso"},
                                                          {"log_dir", dir},
                                                          {"use-vendored-driver", "0"},
                                                          {"profile", "dev"}}) {
        EXPECT_THAT(Set(name, value, vm.machine()), IsOk()) << name;
    }
    auto m = tessmoor::config::ReadConfig();
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ((*m)["memory"], 4096);
    EXPECT_EQ((*m)["WantReportError"], true);
    EXPECT_EQ((*m)["disk-size"], "20 GB");
    EXPECT_EQ((*m)["use-vendored-driver"], false);
    // Checks the raw text as well: no quotes and no fraction. The comma is there because keys are
    // sorted and "profile" follows "memory".
    EXPECT_THAT(local.read(), ::testing::HasSubstr("\"memory\": 4096,"));
}

TEST_F(SettingsStore, RestartNoticeComesBeforeTheWrite) {
    // Makes sure Set starts without a file; remove returns false instead of throwing when there is
    // nothing to delete.
    std::filesystem::remove(local.file());
    ::testing::internal::CaptureStdout();
    ASSERT_THAT(Set("vm-driver", "hyperv", vm.machine()), IsOk());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "These changes will take effect upon a tessmoor delete and then a tessmoor start\n");
    // A file that did not exist holds only the new key.
    EXPECT_EQ(local.read(), "{\n    \"vm-driver\": \"hyperv\"\n}");
}

// A file cut short, an array, a bare string and plain text must each make Set fail and keep their
// bytes, so a damaged file stays available to the user for repair.
TEST_F(SettingsStore, FileThatIsNotAnObjectIsNeverWritten) {
    for (const std::string bad : {"{\"cpus\": ", "[1, 2]", "\"text\"", "not json"}) {
        local.write(bad);
        EXPECT_FALSE(Set("cpus", "2", vm.machine())) << bad;
        EXPECT_EQ(local.read(), bad);
    }
    // JSON null is the exception: it counts as an empty map, so the new key is stored alone.
    local.write("null");
    ASSERT_THAT(Set("cpus", "2", vm.machine()), IsOk());
    EXPECT_EQ(local.read(), "{\n    \"cpus\": 2\n}");
}

TEST_F(SettingsStore, WrittenBytesMatchPythonsJsonDumps) {
    local.write(R"({"zeta": {"b": [1, 2.0, {}], "a": []}, "Alpha": null, "cpus": 4.0, "é": "ü\u0001\n\"\\/",
                    "big": 1000000, "neg": -7, "on": true, "empty": {}, "B": "x", "_": 0})");
    ASSERT_THAT(Set("memory", "2048", vm.machine()), IsOk());
    const std::string written = local.read();
    // Python loads the file Set has just written and dumps it again, so equal text means that
    // indent, key order, empty containers and escapes already match json.dumps. ensure_ascii=False
    // keeps "é" and "ü" as plain UTF-8, and sorting by code point gives the same order as sorting
    // UTF-8 bytes.
    auto oracle = fakes::run({"python3", "-c",
                              "import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
                              "indent=4, sort_keys=True, ensure_ascii=False))",
                              local.file().string()});
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    EXPECT_EQ(written, oracle.out);
}

TEST_F(SettingsStore, FileIsReplacedWithTheCreationMode) {
    // The umask belongs to the whole process, so the old one is put back before the expectations.
    // With 027 the new file gets 0666 & ~027 = 0640.
    const mode_t old = ::umask(027);
    local.write("{}");
    // Sets the old file to 0600, which differs from the expected 0640, so a mode carried over from
    // the old file would show.
    std::filesystem::permissions(local.file(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct stat st0 {};
    ASSERT_EQ(::stat(local.file().c_str(), &st0), 0);
    ASSERT_THAT(Set("cpus", "3", vm.machine()), IsOk());
    struct stat st1 {};
    ASSERT_EQ(::stat(local.file().c_str(), &st1), 0);
    ::umask(old);
    EXPECT_EQ(st1.st_mode & 0777, 0640U);
    // A new file renamed into place, never the old one cut short and rewritten.
    EXPECT_NE(st1.st_ino, st0.st_ino);
}

TEST_F(SettingsStore, FolderMissingIsAnOpenError) {
    // Calls WriteConfig directly, with no read before it. The error must name the settings file
    // itself.
    std::filesystem::remove_all(local.file().parent_path());
    EXPECT_THAT(WriteConfig(TessmoorConfig::object()),
                HasError("Could not open file " + local.file().string()));
}

// Each Set asks for the driver first and then copies or removes the files. With "virtualbox" that
// goes over ssh; with "none" it is done locally. The four spellings of true and false also pass
// through the boolean parser.
TEST_F(SettingsStore, AddonFilesFollowTheSetting) {
    ASSERT_THAT(Set("heapster", "true", vm.machine()), IsOk());
    ASSERT_THAT(Set("heapster", "f", vm.machine()), IsOk());
    vm.driver = "none";
    ASSERT_THAT(Set("heapster", "1", vm.machine()), IsOk());
    ASSERT_THAT(Set("heapster", "False", vm.machine()), IsOk());
    EXPECT_THAT(vm.calls, ::testing::ElementsAre("running?", "ssh copy heapster virtualbox", "running?",
                                                 "ssh remove heapster virtualbox", "running?",
                                                 "copy heapster", "running?", "remove heapster"));
    EXPECT_EQ(local.read(), "{\n    \"heapster\": false\n}");
}

// Both add-on rows, switched on and off, must pass on the machine's exit error with its kind and
// code. The callback fails after the value was stored in memory but before the write, so the file
// stays "{}".
TEST_F(SettingsStore, StoppedVMEndsWithStatusOneAndKeepsTheFile) {
    vm.running = false;
    local.write("{}");
    for (const char* name : {"heapster", "default-storageclass"}) {
        for (const char* value : {"true", "false"}) {
            auto st = Set(name, value, vm.machine());
            ASSERT_FALSE(st);
            EXPECT_TRUE(st.error().is(ExitKind));
            EXPECT_EQ(st.error().code(), 1);
        }
    }
    EXPECT_EQ(local.read(), "{}");
    // Nothing was deleted from whatever cluster the kubeconfig names.
    EXPECT_THAT(vm.calls, ::testing::Each("running?"));
}

// The driver is asked for twice: once before the "standard" class is deleted and once more before
// the add-on's files are removed. The first question keeps the deletion from running against a
// stopped cluster.
TEST_F(SettingsStore, DefaultStorageClassOffDeletesStandardOnTheRunningCluster) {
    ASSERT_THAT(Set("default-storageclass", "false", vm.machine()), IsOk());
    EXPECT_THAT(vm.calls, ::testing::ElementsAre("running?", "delete standard", "running?",
                                                 "ssh remove default-storageclass virtualbox"));
}

TEST_F(SettingsStore, FailuresOfEveryCheckAreCollected) {
    const setFn a = [](std::string_view, std::string_view) { return lib::errors::fail("first"); };
    // The return type is spelled out because "return {}" gives a lambda nothing to deduce it from.
    const setFn b = [](std::string_view, std::string_view) -> lib::errors::Status { return {}; };
    const setFn c = [](std::string_view n, std::string_view v) { return lib::errors::fail("{}={}", n, v); };
    const std::vector<setFn> fns{a, b, c};
    // c runs although a failed, b's success adds nothing to the text, and "k=v" shows that name
    // and value reach each function in that order.
    EXPECT_THAT(run("k", "v", fns), HasError("[first k=v]"));
    EXPECT_THAT(run("k", "v", std::vector<setFn>{b}), IsOk());
}

} // namespace
} // namespace tessmoor::cmd::config
