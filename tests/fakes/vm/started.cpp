/*
 * Points the process environment at a rig and describes a VM that boots on it. The environment has
 * to be exported before the code that reads it runs, and the rig adds its own boot variable last.
 * The image travels as a downloader object that reports success without fetching and answers with
 * a file address.
 */
#include "fakes/vm/started.h"

#include <cstdlib>
#include <fstream>

namespace fakes {
namespace {

// The image is never read: the double boots the rig's VM whatever it is given.
struct FileImage : tessmoor::util::ISODownloader {
    std::string path;
    lib::errors::Status CacheTessmoorISOFromURL(std::string_view) override { return {}; }
    std::string GetISOFileURI(std::string_view) override { return "file://" + path; }
};

} // namespace

void exportRigEnvironment(const std::filesystem::path& dir, const VmRig& rig) {
    for (const char* v : {"HOME", "USERPROFILE"}) {
        setenv(v, dir.c_str(), 1);
    }
    setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
    unsetenv("TESSMOOR_PROFILE");
    setenv("VBOX_INSTALL_PATH", (std::string(PELORN_BINARY_DIR) + "/fakes/vbox").c_str(), 1);
    setenv("FAKE_VBOX_STATE", (dir / "vbox.json").c_str(), 1);
    setenv("FAKE_VBOX_LOG", (dir / "vbox.log").c_str(), 1);
    rig.exportEnvironment();
}

tessmoor::cluster::MachineConfig rigMachineConfig(const std::filesystem::path& dir) {
    auto image = std::make_shared<FileImage>();
    image->path = (dir / "tessmoor.iso").string();
    // DIR must already exist, since opening the stream does not create folders; each call rewrites
    // the placeholder.
    std::ofstream(image->path) << "image";
    tessmoor::cluster::MachineConfig c;
    c.VMDriver = "virtualbox";
    // The .invalid domain is reserved and never resolves, so a real download attempt would fail.
    c.TessmoorISO = "https://example.invalid/tessmoor.iso";
    c.Memory = 2048;
    c.CPUs = 2;
    c.DiskSize = 20000;
    c.HostOnlyCIDR = "192.168.99.1/24";
    c.Downloader = image;
    return c;
}

} // namespace fakes
