// Test-only: the tunnel client's entry as a program of its own. After the same start-up as pelornctl it
// runs Main on its whole command line, reading the tool's settings as the local expose command does, so
// "oskal-run local expose" behaves as "pelornctl local expose" after its pre-run.
#include <string>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "lib/process/exit.h"
#include "oskal/client/main.h"

int main(int argc, char** argv) {
    if (auto code = pelornctl::app::initProgram()) {
        lib::process::exitProcess(*code);
    }
    oskal::client::MainEnv env;
    env.args.setting = [](std::string_view key) { return pelornctl::config::Get(key); };
    env.config = oskal::client::defaultConfigEnv();
    lib::process::exitProcess(oskal::client::Main(std::vector<std::string>(argv, argv + argc), env));
}
