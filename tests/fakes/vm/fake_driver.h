// An in-memory VM driver for tests: its state and address are set by the test, every call is recorded
// and any operation can be made to fail.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/machine/driver.h"

namespace fakes {

// Plays a VM driver whose machine is just a set of public fields that a test fills in and reads
// back. Operations that go through answer or act append their name to calls, then look that name
// up in failures, and only afterwards give a value or change state. A failed operation is
// therefore still recorded and leaves state untouched. GetState follows the same order by hand,
// because it may draw on upcoming first. The plain string getters and the two config methods go
// straight to the fields instead.
class FakeDriver : public lib::machine::Driver {
public:
    using Status = lib::errors::Status;
    template <class T>
    using Result = lib::errors::Result<T>;

    std::string name = "fake";
    lib::machine::BaseDriver base;
    lib::machine::State state = lib::machine::State::Stopped;
    // States GetState reports before it settles on `state`, one per call.
    std::vector<lib::machine::State> upcoming;
    // GetIP and GetURL both answer from this field, so changing it moves the two together.
    std::string ip = "192.168.99.100";
    // Operation name -> the error message it fails with.
    std::map<std::string, std::string> failures;
    std::vector<std::string> calls;
    std::string extra = "x"; // a driver-specific setting

    std::string DriverName() const override { return name; }
    std::string GetMachineName() const override { return base.MachineName; }
    Result<std::string> GetIP() override { return answer("GetIP", ip); }
    Result<std::string> GetURL() override { return answer("GetURL", lib::machine::engineURL(ip)); }
    Result<lib::machine::State> GetState() override {
        calls.push_back("GetState");
        if (auto f = failures.find("GetState"); f != failures.end()) {
            return lib::errors::fail("{}", f->second);
        }
        if (!upcoming.empty()) {
            // With upcoming holding Stopped, Stopped and state set to Running, three calls give
            // Stopped, Stopped, Running. A failing call returns earlier and uses up no entry.
            auto s = upcoming.front();
            upcoming.erase(upcoming.begin());
            return s;
        }
        return state;
    }
    Result<std::string> GetSSHHostname() override {
        return answer("GetSSHHostname", std::string("127.0.0.1"));
    }
    Result<int> GetSSHPort() override { return answer("GetSSHPort", base.SSHPort); }
    std::string GetSSHKeyPath() override { return base.SSHKeyPath; }
    std::string GetSSHUsername() override { return base.SSHUser; }
    Status PreCreateCheck() override { return act("PreCreateCheck"); }
    Status Create() override { return act("Create", lib::machine::State::Running); }
    Status Start() override { return act("Start", lib::machine::State::Running); }
    Status Stop() override { return act("Stop", lib::machine::State::Stopped); }
    Status Restart() override { return act("Restart", lib::machine::State::Running); }
    Status Kill() override { return act("Kill", lib::machine::State::Stopped); }
    Status Remove() override { return act("Remove", lib::machine::State::None); }
    Result<lib::machine::Json> GetConfigRaw() override {
        lib::machine::Json j = lib::machine::Json::object();
        base.writeTo(j);
        j["Extra"] = extra;
        return j;
    }
    Status SetConfigRaw(std::string_view text) override {
        // Parsing with exceptions off turns malformed text into a discarded value, which becomes
        // an error Status instead of a throw.
        auto j = lib::machine::Json::parse(text, nullptr, false);
        if (j.is_discarded()) {
            return lib::errors::fail("bad json");
        }
        if (auto s = base.readFrom(j); !s) {
            return s;
        }
        return lib::machine::FieldReader(j)("Extra", extra).status();
    }

private:
    template <class T>
    Result<T> answer(const std::string& op, T value) {
        calls.push_back(op);
        if (auto f = failures.find(op); f != failures.end()) {
            // The message is an argument and not the format itself, so braces in a test's text
            // need no escaping.
            return lib::errors::fail("{}", f->second);
        }
        return value;
    }
    Status act(const std::string& op, std::optional<lib::machine::State> after = std::nullopt) {
        calls.push_back(op);
        if (auto f = failures.find(op); f != failures.end()) {
            return lib::errors::fail("{}", f->second);
        }
        // Only a successful operation that names a target state gets here; PreCreateCheck passes
        // none. Entries left in upcoming are still reported before the new state.
        if (after) {
            state = *after;
        }
        return {};
    }
};

} // namespace fakes
