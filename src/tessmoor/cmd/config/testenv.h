// A local cluster in a temporary home for the settings tests, and a machine double that records what the
// add-on callbacks asked of it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.h"
#include "fakes/testdir.h"
#include "tessmoor/cmd/config/settings.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cmd::config {

// Points the process at a temporary home. The variables stay set after destruction, until the next
// LocalHome overwrites them.
struct LocalHome {
    LocalHome() {
        // The environment is set before constants::init, so whatever init takes from it lies
        // inside the temporary home and not in the developer's own.
        setenv("HOME", home.path().c_str(), 1);
        setenv("KUBECONFIG", (home / "kubeconfig").c_str(), 1);
        unsetenv("TESSMOOR_HOME");
        constants::init();
        // Creates the folder only; a test that needs a settings file writes it.
        std::filesystem::create_directories(file().parent_path());
    }
    std::filesystem::path file() const { return constants::ConfigFile(); }
    void write(const std::string& text) const { fakes::writeFile(file(), text); }
    std::string read() const { return fakes::readFile(file()); }

    fakes::TestDir home;
};

struct MachineDouble {
    // running and driver are read when a callback runs, so a test may change them between two Set
    // calls.
    bool running = true;
    std::string driver = "virtualbox";
    std::vector<std::string> calls;

    // The callbacks capture this, so the double must outlive the Machine it hands out and must not
    // be moved meanwhile.
    Machine machine() {
        auto record = [this](std::string call) -> lib::errors::Status {
            calls.push_back(std::move(call));
            return {};
        };
        return Machine{
            .isAddon = [](std::string_view n) { return n == "heapster" || n == "default-storageclass"; },
            .runningDriver = [this]() -> lib::errors::Result<std::string> {
                // Recorded before the running check, so a question put to a stopped machine shows
                // in calls too.
                calls.push_back("running?");
                if (!running) {
                    return std::unexpected(lib::errors::Error("stopped").withKind(ExitKind).withCode(1));
                }
                return driver;
            },
            .transferLocal = [record](std::string_view a) { return record("copy " + std::string(a)); },
            .transferSSH =
                [record](std::string_view a, std::string_view d) {
                    return record("ssh copy " + std::string(a) + " " + std::string(d));
                },
            .deleteLocal = [record](std::string_view a) { return record("remove " + std::string(a)); },
            .deleteSSH =
                [record](std::string_view a, std::string_view d) {
                    return record("ssh remove " + std::string(a) + " " + std::string(d));
                },
            .disableDefaultStorageClass = [record] { return record("delete standard"); },
        };
    }
};

} // namespace tessmoor::cmd::config
