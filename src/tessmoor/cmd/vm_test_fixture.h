// For tests of the VM commands: VM API clients that all work on one in-memory API, so what one command
// run changes the next one sees; their Close calls are counted and the record's removal can fail.
#pragma once

#include <memory>

#include "fakes/vm/fake_api.h"
#include "tessmoor/cmd/vm_access.h"

namespace fakes {

struct SharedApi {
    std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
    int closes = 0;
    std::string removeFailure;
};

struct ApiRef final : tessmoor::machine::API {
    std::shared_ptr<SharedApi> shared;

    FakeApi& target() { return *shared->api; }
    lib::errors::Status Close() override {
        ++shared->closes;
        return {};
    }
    lib::errors::Status Create(lib::machine::Host& h) override { return target().Create(h); }
    lib::errors::Result<bool> Exists(const std::string& n) override { return target().Exists(n); }
    std::string GetMachinesDir() override { return target().GetMachinesDir(); }
    lib::errors::Result<std::vector<std::string>> List() override { return target().List(); }
    lib::errors::Result<lib::machine::Host> Load(const std::string& n) override { return target().Load(n); }
    lib::errors::Result<lib::machine::Host> NewHost(const std::string& d, const std::string& r) override {
        return target().NewHost(d, r);
    }
    lib::errors::Status Remove(const std::string& n) override {
        if (!shared->removeFailure.empty()) {
            return lib::errors::fail("{}", shared->removeFailure);
        }
        return target().Remove(n);
    }
    lib::errors::Status Save(const lib::machine::Host& h) override { return target().Save(h); }
};

inline tessmoor::cmd::NewClient clientsOf(std::shared_ptr<SharedApi> shared) {
    return [shared = std::move(shared)]() -> lib::errors::Result<std::unique_ptr<tessmoor::machine::API>> {
        auto ref = std::make_unique<ApiRef>();
        ref->shared = shared;
        return std::unique_ptr<tessmoor::machine::API>(std::move(ref));
    };
}

} // namespace fakes
