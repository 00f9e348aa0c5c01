/*
 * Runs the client against a fake VBoxManage, a fake clock and a generator that writes dummy
 * certificates, all inside a temporary folder. The fixture points the process at these fakes
 * through environment variables and the global certificate generator, then clears the injected
 * failure and the generator after each test. The tests follow a host from settings to record and
 * back, and check what remains on disk when a creation step fails.
 */
#include "tessmoor/machine/machine.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "fakes/matchers.h"
#include "fakes/testdir.h"
#include "lib/machine/hyperv.h"
#include "lib/machine/virtualbox.h"

namespace tessmoor::machine {
namespace {

namespace fs = std::filesystem;
namespace vm = lib::machine;
using fakes::HasError;
using fakes::IsOk;

// The build supplies the root folder through a macro; the fake VBoxManage is looked up below it.
const std::string fakeVBoxDir = std::string(PELORN_BINARY_DIR) + "/fakes/vbox";

// Writes placeholder files where a real generator writes certificates, and records what it made.
struct FileGenerator : vm::CertGenerator {
    // Kept in call order, so a test can tell both which certificates were made and which came
    // first.
    std::vector<std::string> made;
    Status GenerateCACertificate(const std::string& cert, const std::string& key, const std::string&,
                                 int) override {
        std::ofstream(cert) << "ca";
        std::ofstream(key) << "ca key";
        made.push_back("ca");
        return {};
    }
    Status GenerateCert(const std::vector<std::string>&, const std::string& cert, const std::string& key,
                        const std::string&, const std::string&, const std::string&, int) override {
        std::ofstream(cert) << "cert";
        std::ofstream(key) << "key";
        made.push_back("cert");
        return {};
    }
    // Accepts whatever it is given, since the dummy files hold no real certificate to verify.
    Result<bool> ValidateCertificate(const std::string&, const vm::AuthOptions&) override { return true; }
};

class ClientTest : public ::testing::Test {
protected:
    fakes::TestDir dir;
    lib::sync::FakeClock clock;
    // Shared with the global registration, so a test can still read what was made after the client
    // has used it.
    std::shared_ptr<FileGenerator> generator = std::make_shared<FileGenerator>();

    void SetUp() override {
        setenv("VBOX_INSTALL_PATH", fakeVBoxDir.c_str(), 1);
        // The fake keeps its machines in a file inside the test's own folder, so no test sees a
        // machine left by another.
        setenv("FAKE_VBOX_STATE", (dir / "vbox.json").c_str(), 1);
        // Clears a value inherited from the surrounding environment, which would otherwise make a
        // fake command fail in tests that expect success.
        unsetenv("FAKE_VBOX_FAIL");
        vm::setCertGenerator(generator);
        // Stands in for the boot image that virtualboxSettings names by a file URL, so no download
        // is needed.
        std::ofstream(dir / "image.iso") << "iso";
    }
    void TearDown() override {
        unsetenv("FAKE_VBOX_FAIL");
        // The generator is global to the process, so it is taken out again before the next test
        // installs its own.
        vm::setCertGenerator(nullptr);
    }
    // The home folder is only named here, not created, and AFreshClientFindsNothing depends on
    // that. No provisioner is set, so the provisioning step of Create would do nothing.
    ClientOptions options() {
        ClientOptions o;
        o.storePath = (dir / "home").string();
        o.certsDir = (dir / "home/certs").string();
        o.clock = &clock;
        return o;
    }
    std::string virtualboxSettings() {
        vm::VirtualBoxDriver d("tmoorpelorn", (dir / "home").string());
        d.Boot2DockerURL = "file://" + (dir / "image.iso").string();
        d.Memory = 2048;
        // The settings go through the driver's own encoder, so NewHost receives the same form that
        // the driver writes.
        return d.GetConfigRaw()->dump();
    }
};

TEST_F(ClientTest, AFreshClientFindsNothing) {
    auto api = NewAPIClient(options());
    ASSERT_THAT(api, IsOk());
    auto there = (*api)->Exists("tmoorpelorn");
    ASSERT_THAT(there, IsOk());
    EXPECT_FALSE(*there);
    EXPECT_THAT((*api)->Load("tmoorpelorn"),
                HasError("Error loading host from store: Host does not exist: \"tmoorpelorn\""));
    EXPECT_EQ((*api)->GetMachinesDir(), (dir / "home/machines").string());
    EXPECT_THAT((*api)->Close(), IsOk());
    // Looking up, loading and closing must leave the disk untouched; even the settings folder may
    // not appear.
    EXPECT_FALSE(fs::exists(dir / "home"));
}

TEST_F(ClientTest, NewHostNamesTheCertificatesAndTheEngine) {
    LocalClient api(options());
    auto host = api.NewHost("virtualbox", virtualboxSettings());
    ASSERT_THAT(host, IsOk());
    EXPECT_EQ(host->ConfigVersion, 3);
    EXPECT_EQ(host->Name, "tmoorpelorn");
    EXPECT_EQ(host->DriverName, "virtualbox");
    const auto& a = host->HostOptions.AuthOptions;
    const std::string certs = (dir / "home/certs").string();
    EXPECT_EQ(a.CertDir, certs);
    EXPECT_EQ(a.CaCertPath, certs + "/ca.pem");
    EXPECT_EQ(a.CaPrivateKeyPath, certs + "/ca-key.pem");
    EXPECT_EQ(a.ClientCertPath, certs + "/cert.pem");
    EXPECT_EQ(a.ClientKeyPath, certs + "/key.pem");
    EXPECT_EQ(a.ServerCertPath, (dir / "home/machines/server.pem").string());
    EXPECT_EQ(a.ServerKeyPath, (dir / "home/machines/server-key.pem").string());
    EXPECT_EQ(host->HostOptions.EngineOptions.StorageDriver, "aufs");
    EXPECT_TRUE(host->HostOptions.EngineOptions.TlsVerify);

    // Saved and loaded again, the driver is rebuilt here from its stored settings.
    ASSERT_THAT(api.Save(*host), IsOk());
    auto loaded = api.Load("tmoorpelorn");
    ASSERT_THAT(loaded, IsOk());
    ASSERT_NE(loaded->Driver, nullptr);
    EXPECT_EQ(loaded->Driver->DriverName(), "virtualbox");
    // The memory size was set only in the original settings, so finding 2048 here proves that they
    // survived the store.
    EXPECT_EQ(loaded->Driver->GetConfigRaw().value()["Memory"], 2048);
}

TEST_F(ClientTest, BadDriverSettingsNameTheDriver) {
    LocalClient api(options());
    EXPECT_THAT(
        api.NewHost("virtualbox", R"({"Memory": "x"})"),
        HasError("Error getting driver: Error getting driver for virtualbox: Error unmarshalling virtualbox "
                 "driver {\"Memory\": \"x\"}: "));
    // A JSON array is valid JSON but not a settings object, so it reaches the driver's decoder and
    // fails there.
    EXPECT_THAT(api.NewHost("hyperv", "[]"), HasError("Error unmarshalling hyperv driver: "));
}

TEST_F(ClientTest, HyperVSettingsDecodeOntoAnEmptyRecord) {
    auto d = getHyperVDriver(R"({"MachineName":"m","VSwitch":"Default Switch"})");
    ASSERT_THAT(d, IsOk());
    auto raw = (*d)->GetConfigRaw();
    // The input gives no memory size, and zero shows that no default was filled in.
    EXPECT_EQ((*raw)["MemSize"], 0);
    EXPECT_EQ((*raw)["VSwitch"], "Default Switch");
    // Stored, the switch reads back as "VSwitch": "name", followed by another member.
    LocalClient api(options());
    auto host = api.NewHost("hyperv", raw->dump());
    ASSERT_THAT(host, IsOk());
    ASSERT_THAT(api.Save(*host), IsOk());
    auto loaded = api.Load("m");
    ASSERT_THAT(loaded, IsOk());
    std::smatch m;
    // The pattern pins the stored layout: one space after the colon and a comma after the value.
    // It would fail if the record were written compactly or if this setting came last in its
    // object.
    ASSERT_TRUE(std::regex_search(loaded->RawDriver, m, std::regex("\"VSwitch\": \"(.*?)\",")));
    EXPECT_EQ(m[1], "Default Switch");
}

TEST_F(ClientTest, AFailedStepLeavesWhatCameBefore) {
    // Makes the fake fail at one subcommand, so the steps before the VM's creation succeed.
    setenv("FAKE_VBOX_FAIL", "createvm", 1);
    LocalClient api(options());
    auto host = api.NewHost("virtualbox", virtualboxSettings());
    ASSERT_THAT(host, IsOk());
    auto created = api.Create(*host);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Error executing step: Creating VM.\n: VBoxManage createvm failed: "
                                         "VBoxManage: error: injected failure of createvm");
    // Bootstrapping finished before the failure, with the authority made ahead of the client
    // certificate it signs.
    EXPECT_EQ(generator->made, (std::vector<std::string>{"ca", "cert"}));
    // The folder holds private keys, so only its owner may have access.
    EXPECT_EQ(fs::status(dir / "home/certs").permissions() & fs::perms::all, fs::perms(0700));
    // The record is saved before the VM is created, so it outlives the failure. A lookup error
    // counts as absent and fails the test.
    EXPECT_TRUE(api.Exists("tmoorpelorn").value_or(false));
}

TEST_F(ClientTest, BootstrapRefusesAKeyWithoutItsCertificate) {
    LocalClient api(options());
    auto host = api.NewHost("virtualbox", virtualboxSettings());
    fs::create_directories(dir / "home/certs");
    // A key without its certificate must stop the bootstrap, because generating a new pair would
    // overwrite that key.
    std::ofstream(dir / "home/certs/ca-key.pem") << "orphan";
    EXPECT_THAT(
        api.Create(*host),
        HasError("Error executing step: Bootstrapping certs.\n: certificate authority key already exists"));
    // The first step failed, so the save was not reached. The fallback of true makes a lookup
    // error fail the test as well.
    EXPECT_FALSE(api.Exists("tmoorpelorn").value_or(true));

    fs::remove(dir / "home/certs/ca-key.pem");
    // With the authority key gone, the second attempt gets past the authority and stops at the
    // client key instead.
    std::ofstream(dir / "home/certs/key.pem") << "orphan";
    EXPECT_THAT(api.Create(*host), HasError("client key already exists"));
    // One entry covers both attempts: the first was refused before anything was generated, the
    // second made the authority and then stopped.
    EXPECT_EQ(generator->made, (std::vector<std::string>{"ca"}));
}

TEST_F(ClientTest, ConnCheckerGivesTheEngineUrlWithoutCallingIt) {
    auto driver = std::make_shared<vm::VirtualBoxDriver>("gone", (dir / "home").string());
    Host h;
    h.Driver = driver;
    h.HostOptions.AuthOptions.CaCertPath = "ca";
    ConnChecker checker;
    // The driver has no such machine, so its URL lookup fails and the checker returns that error
    // instead of an address.
    EXPECT_THAT(checker.Check(h, {}), HasError("Could not find a registered machine named 'gone'"));
}

} // namespace
} // namespace tessmoor::machine
