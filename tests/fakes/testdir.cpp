/*
 * Creates a uniquely named folder with mkdtemp and removes the whole tree again in the destructor.
 */
#include "fakes/testdir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace fakes {

TestDir::TestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorn-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TestDir::~TestDir() {
    // With ec passed, a failed removal is ignored instead of throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace fakes
