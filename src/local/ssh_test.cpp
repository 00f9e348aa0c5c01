// `local ssh` up to the shell: which failure says what and on which stream. The shell itself runs in the
// VM tests.
#include "local/ssh.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/testdir.h"
#include "tessmoor/cmd/vm_test_fixture.h"

namespace {

using lib::machine::State;

// Each case gets one step further through runLocalSSH than the one before: no client, no VM
// record, a driver without SSH, and a VM that is not running. The first two report on the error
// stream, the last two on the output stream.
TEST(LocalSsh, FailuresBeforeTheShell) {
    fakes::TestDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    setenv("TESSMOOR_HOME", (dir / ".tmoorpelorn").c_str(), 1);
    setenv("KUBECONFIG", (dir / "kubeconfig").c_str(), 1);
    struct Case {
        std::string name;
        std::function<void(fakes::SharedApi&)> given;
        // Replaces the client factory by one that fails, so `given` has no effect on such a case.
        bool noClient;
        int code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"no client", [](fakes::SharedApi&) {}, true, 1, "", "Error getting client: no store\n"},
        {"no VM", [](fakes::SharedApi&) {}, false, 1, "",
         "Error getting host: Machine does not exist for api.Exists(tmoorpelorn)\n"},
        {"driver none", [](fakes::SharedApi& s) { fakes::addVm(*s.api, State::Running, "none"); }, false, 0,
         "'none' driver does not support 'tessmoor ssh' command\n", ""},
        {"stopped", [](fakes::SharedApi& s) { fakes::addVm(*s.api, State::Stopped); }, false, 1,
         "Error attempting to ssh/run-ssh-command\n", ""},
    };
    for (const auto& c : cases) {
        // A new double for each case, so that its count of closes belongs to a single run.
        auto shared = std::make_shared<fakes::SharedApi>();
        c.given(*shared);
        std::ostringstream out;
        std::ostringstream err;
        tessmoor::cmd::VmAccess access;
        access.out = &out;
        access.err = &err;
        access.newClient = fakes::clientsOf(shared);
        if (c.noClient) {
            access.newClient = [] {
                return lib::errors::Result<std::unique_ptr<tessmoor::machine::API>>(
                    lib::errors::fail("no store"));
            };
        }
        // With an operand the call asks for one command, not an interactive shell.
        auto exit = pelornctl::local::runLocalSSH(access, {"uptime"});
        EXPECT_EQ(exit.code, c.code) << c.name;
        EXPECT_EQ(out.str(), c.out) << c.name;
        EXPECT_EQ(err.str(), c.err) << c.name;
        // A client that was made is closed exactly once, on failure as well as on status 0; where
        // none was made there is nothing to close.
        EXPECT_EQ(shared->closes, c.noClient ? 0 : 1) << c.name;
    }
}

} // namespace
