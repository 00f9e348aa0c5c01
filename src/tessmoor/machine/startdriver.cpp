#include "lib/machine/plugin.h"
#include "tessmoor/machine/certgen.h"
#include "tessmoor/machine/machine.h"
#include "tessmoor/provision/buildroot.h"

namespace tessmoor::machine {

Result<std::unique_ptr<API>> NewAPIClient() {
    return NewAPIClient(defaultClientOptions());
}

void StartDriver() {
    provision::init();
    lib::machine::setCertGenerator(std::make_shared<CertGenerator>());
    lib::machine::setConnChecker(std::make_shared<ConnChecker>());
    if (lib::machine::plugin::isPluginProcess()) {
        const char* name = std::getenv(std::string(lib::machine::plugin::DriverNameVar).c_str());
        registerDriver(name == nullptr ? std::string() : std::string(name));
    }
    // The program's own file, never a name that the search path could resolve to another program.
    lib::machine::setPluginExecutable(lib::machine::plugin::selfExecutable());
}

} // namespace tessmoor::machine
