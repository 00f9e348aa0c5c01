// The built program as a VM-driver plugin, driven through the layer's own client.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/run.h"
#include "fakes/testdir.h"
#include "lib/machine/plugin.h"
#include "lib/net/tcp.h"
#include "tessmoor/machine/machine.h"

namespace {

namespace fs = std::filesystem;
namespace plugin = lib::machine::plugin;
using fakes::HasError;
using fakes::IsOk;

const std::string fakeVBoxDir = std::string(PELORN_BINARY_DIR) + "/fakes/vbox";

// The same pelornctl binary is used in two ways: `RpcDriver::launch` starts it and talks to it as
// the parent, while `runPlugin` starts it with nobody on the other end.
class PluginTest : public ::testing::Test {
protected:
    fakes::TestDir dir;
    plugin::LaunchOptions launch{.executable = fakes::pelornctlPath()};

    void SetUp() override {
        // All the home variables point into the test's folder, so neither this process nor the
        // plugin picks up the user's own machines.
        for (const char* v : {"HOME", "USERPROFILE", "TESSMOOR_HOME"}) {
            setenv(v, dir.path().c_str(), 1);
        }
        setenv("KUBECONFIG", (dir / "kubeconfig").c_str(), 1);
        setenv("VBOX_INSTALL_PATH", fakeVBoxDir.c_str(), 1);
        setenv("FAKE_VBOX_STATE", (dir / "vbox.json").c_str(), 1);
        // The plugin tests configure a driver for "vm" but do not create the VM through it, so it
        // has to be registered with the double beforehand. It is not started, hence the Stopped
        // state expected later.
        auto made = fakes::run({fakeVBoxDir + "/VBoxManage", "createvm", "--name", "vm", "--basefolder",
                                (dir / "vms").string(), "--register"});
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // No arguments are passed: the three variables alone make the program act as a plugin. No
    // client connects, so it gets no heartbeats and must end by itself before `timeout`.
    fakes::RunResult runPlugin(const std::string& driver, std::chrono::milliseconds timeout) {
        fakes::RunOptions o;
        o.env = {{"MACHINE_PLUGIN_TOKEN", std::string(plugin::Marker)},
                 {"MACHINE_PLUGIN_DRIVER_NAME", driver},
                 {"MACHINE_PLUGIN_SECRET", "s3cret"}};
        o.timeout = timeout;
        return fakes::run({fakes::pelornctlPath()}, o);
    }
};

TEST_F(PluginTest, ServesVirtualBoxUntilClosed) {
    auto d = plugin::RpcDriver::launch("virtualbox", launch);
    ASSERT_THAT(d, IsOk());
    // The configuration comes first because the later calls depend on the machine name in it. It
    // sets Memory but not DiskSize, so the 20000 read back below is the driver's default.
    ASSERT_THAT((*d)->SetConfigRaw(R"({"MachineName":"vm","Memory":2048})"), IsOk());
    EXPECT_EQ((*d)->DriverName(), "virtualbox");
    EXPECT_EQ((*d)->GetMachineName(), "vm");
    auto state = (*d)->GetState();
    ASSERT_THAT(state, IsOk());
    EXPECT_EQ(*state, lib::machine::State::Stopped);
    auto raw = (*d)->GetConfigRaw();
    ASSERT_THAT(raw, IsOk());
    EXPECT_EQ((*raw)["Memory"], 2048);
    EXPECT_EQ((*raw)["DiskSize"], 20000);
    // The VM is stopped, so this checks that an error raised in the plugin process reaches the
    // client with its text intact.
    EXPECT_THAT((*d)->Stop(), HasError("Machine 'vm' is not currently running"));
    // Close succeeds only when the plugin ended with status 0.
    EXPECT_THAT((*d)->Close(), IsOk());
}

TEST_F(PluginTest, ConnectionsWithoutTheSecretAreClosed) {
    auto d = plugin::RpcDriver::launch("virtualbox", launch);
    ASSERT_THAT(d, IsOk());
    // The secret is missing, wrong and empty in turn. The method is Close on purpose: had the
    // plugin obeyed one of these requests, the parent's calls after the loop would fail.
    for (const char* first : {R"({"id":1,"method":"Close"})", R"({"id":1,"method":"Close","secret":"guess"})",
                              R"({"id":1,"method":"Close","secret":""})"}) {
        auto socket = lib::net::dial("tcp", (*d)->address(), std::chrono::seconds(5));
        ASSERT_THAT(socket, IsOk());
        plugin::LineConn intruder(std::move(*socket));
        // Sending succeeds because the connection is accepted first. The rejection shows at the
        // next read, as a closed connection instead of a reply.
        ASSERT_THAT(intruder.send(lib::machine::Json::parse(first)), IsOk());
        EXPECT_THAT(intruder.receive(), HasError("connection closed")) << first;
    }
    EXPECT_EQ((*d)->DriverName(), "virtualbox") << "the parent's connection still works";
    EXPECT_THAT((*d)->Close(), IsOk());
}

// The plugin should give up after about ten seconds without a heartbeat. The lower bound catches
// one that quits at once, the upper bound one that lingers, and the limit of 20 seconds is long
// enough not to cut the run short.
TEST_F(PluginTest, EndsWithStatusOneWithoutHeartbeats) {
    auto start = std::chrono::steady_clock::now();
    auto r = runPlugin("virtualbox", std::chrono::seconds(20));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.starts_with("127.0.0.1:")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "only the address on standard output";
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(12));
}

TEST_F(PluginTest, OtherDriversAreUnsupported) {
    auto r = runPlugin("kvm", std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unsupported driver: kvm"), std::string::npos) << r.err;
    // The driver is refused before an address is printed. That is why the client, which waits for
    // the address, reports the exit status instead.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(plugin::RpcDriver::launch("kvm", launch),
                HasError("plugin for driver \"kvm\" exited with status 1 before it reported its address"));
}

// Save stores a record without needing its driver, while Load has to provide one. For "kvm" a
// plugin is launched and exits; "parallels" fails with a different error, that no such driver was
// found.
TEST_F(PluginTest, LoadOfARecordOfAnotherDriverFails) {
    tessmoor::machine::ClientOptions o;
    o.storePath = dir.path().string();
    o.certsDir = (dir / "certs").string();
    o.launch = launch;
    tessmoor::machine::LocalClient client(o);
    lib::machine::Host h;
    h.Name = "tmoorpelorn";
    h.DriverName = "kvm";
    h.RawDriver = R"({"MachineName": "tmoorpelorn"})";
    ASSERT_THAT(client.Save(h), IsOk());
    EXPECT_THAT(client.Load("tmoorpelorn"), HasError("exited with status 1 before it reported its address"));
    h.DriverName = "parallels";
    // Saved under the same name, so the record for "kvm" is replaced and the next Load sees the
    // new driver.
    ASSERT_THAT(client.Save(h), IsOk());
    EXPECT_THAT(client.Load("tmoorpelorn"), HasError("Driver \"parallels\" not found"));
    EXPECT_THAT(client.Close(), IsOk());
}

} // namespace
