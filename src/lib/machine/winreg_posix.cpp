/*
 * Answers each registry lookup off Windows with a RegistryKeyMissing error, whatever the
 * arguments.
 */
#include "lib/machine/winreg.h"

namespace lib::machine {

errors::Result<std::string> localMachineString(std::string_view, std::string_view) {
    return std::unexpected(errors::Error("the registry exists only on Windows").withKind(RegistryKeyMissing));
}

} // namespace lib::machine
