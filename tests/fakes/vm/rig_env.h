// What a test on the rig sets up before its first VM, and its fixture: an environment that keeps every
// program away from the real home folder and kubeconfig and points the VirtualBox driver at the VBoxManage
// double, and the VM settings of a small VM booted from a local image.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakes/testdir.h"
#include "fakes/vm/rig.h"
#include "lib/sync/clock.h"
#include "tessmoor/cluster/host.h"
#include "tessmoor/machine/machine.h"

namespace fakes {

struct FileImage : tessmoor::util::ISODownloader {
    std::string path;
    lib::errors::Status CacheTessmoorISOFromURL(std::string_view) override { return {}; }
    std::string GetISOFileURI(std::string_view) override { return "file://" + path; }
};

// HOME, the local cluster's settings folder, KUBECONFIG and the double's state and log, all below DIR.
inline void setRigEnvironment(const std::filesystem::path& dir) {
    for (const char* v : {"HOME", "USERPROFILE"}) {
        setenv(v, dir.c_str(), 1);
    }
    setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
    setenv("KUBECONFIG", (dir / "kubeconfig").c_str(), 1);
    unsetenv("TESSMOOR_PROFILE");
    setenv("VBOX_INSTALL_PATH", (std::string(PELORN_BINARY_DIR) + "/fakes/vbox").c_str(), 1);
    setenv("FAKE_VBOX_STATE", (dir / "vbox.json").c_str(), 1);
    setenv("FAKE_VBOX_LOG", (dir / "vbox.log").c_str(), 1);
}

// A VirtualBox VM booted from an image file in DIR, with one insecure registry.
inline tessmoor::cluster::MachineConfig rigMachineConfig(const std::filesystem::path& dir) {
    auto image = std::make_shared<FileImage>();
    image->path = (dir / "tessmoor.iso").string();
    std::ofstream(image->path) << "image";
    tessmoor::cluster::MachineConfig c;
    c.VMDriver = "virtualbox";
    c.TessmoorISO = "https://example.invalid/tessmoor.iso";
    c.Memory = 2048;
    c.CPUs = 2;
    c.DiskSize = 20000;
    c.HostOnlyCIDR = "192.168.99.1/24";
    c.Downloader = image;
    c.InsecureRegistry = {"10.0.0.0/24"};
    return c;
}

// A test on the rig: skipped where the rig cannot run; the VM is deleted at the end whatever happened.
class RigFixture : public ::testing::Test {
protected:
    TestDir dir;
    std::unique_ptr<VmRig> rig;
    lib::sync::FakeClock clock;

    void SetUp() override {
        if (auto why = VmRig::unavailable()) {
            GTEST_SKIP() << *why;
        }
        setRigEnvironment(dir.path());
        rig = std::make_unique<VmRig>(dir / "rig");
        rig->exportEnvironment();
        tessmoor::machine::StartDriver();
    }
    void TearDown() override {
        if (rig) {
            unsetenv("FAKE_VBOX_FAIL");
            auto api = tessmoor::machine::NewAPIClient();
            (void)tessmoor::cluster::DeleteHost(**api);
        }
    }
};

} // namespace fakes
