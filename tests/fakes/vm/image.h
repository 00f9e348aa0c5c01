// A VM of the rig as the start routine would ask for it (VirtualBox, the host-only network of the rig,
// an installation image that is a local file instead of a download), and the VBoxManage double to run it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tessmoor/cluster/host.h"

namespace fakes {

struct FileImage : tessmoor::util::ISODownloader {
    std::string path;
    lib::errors::Status CacheTessmoorISOFromURL(std::string_view) override { return {}; }
    std::string GetISOFileURI(std::string_view) override { return "file://" + path; }
};

// Writes a stand-in image at IMAGE and asks for a VM that boots it.
inline tessmoor::cluster::MachineConfig rigMachineConfig(const std::filesystem::path& image) {
    auto downloader = std::make_shared<FileImage>();
    downloader->path = image.string();
    if (!std::filesystem::exists(image)) {
        std::ofstream(image) << "image";
    }
    tessmoor::cluster::MachineConfig c;
    c.VMDriver = "virtualbox";
    c.TessmoorISO = "https://example.invalid/tessmoor.iso";
    c.Memory = 2048;
    c.CPUs = 2;
    c.DiskSize = 20000;
    c.HostOnlyCIDR = "192.168.99.1/24";
    c.Downloader = downloader;
    return c;
}

// Points the VirtualBox driver at the VBoxManage double, its state and log in DIR.
inline void useVBoxDouble(const std::filesystem::path& dir) {
    setenv("VBOX_INSTALL_PATH", (std::string(PELORN_BINARY_DIR) + "/fakes/vbox").c_str(), 1);
    setenv("FAKE_VBOX_STATE", (dir / "vbox.json").c_str(), 1);
    setenv("FAKE_VBOX_LOG", (dir / "vbox.log").c_str(), 1);
}

} // namespace fakes
