/*
 * Three separate helpers for the host side. One ends the mount child recorded in a file, after
 * checking that the process with that id really is it. One finds a free TCP port by letting the
 * system pick it. One prints how to install kubectl when the setting asks for it and no kubectl is
 * on the path.
 */
#include "tessmoor/cmd/util/host.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "constants/installation.h"
#include "lib/cli/value.h"
#include "lib/files/fd.h"
#include "lib/files/read.h"
#include "lib/http/client.h"
#include "lib/registry/registry.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::cmd::util {

using lib::errors::fail;
using lib::errors::Status;

namespace {

constexpr std::string_view pidSentence = "error converting mount string to pid";

// The whole text as a decimal process id, nothing before or after it.
lib::errors::Result<pid_t> parsePid(const std::string& text) {
    // Ids 0 and below name process groups for kill, never one process.
    auto pid = lib::cli::parseInt(text, 1, INT32_MAX);
    // The range starts at 1, so "0" and "-5" fail here, as does "12ab".
    if (!pid) {
        return std::unexpected(pid.error());
    }
    return static_cast<pid_t>(*pid);
}

// NUL-separated entries of a /proc file.
std::vector<std::string> procEntries(pid_t pid, std::string_view file) {
    // A file that cannot be read gives an empty list, which the caller takes as "no match".
    std::vector<std::string> out;
    auto text = lib::files::readFile("/proc/" + std::to_string(pid) + "/" + std::string(file), 1 << 20);
    if (!text) {
        return out;
    }
    // For "a\0b\0" the entries end at 1 and 3, and start reaches the size 4, so the final NUL adds
    // no empty entry. A last entry without a NUL runs to the end of the text.
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\0', start);
        if (end == std::string::npos) {
            end = text->size();
        }
        out.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Our own program, started with "mount" and the child mark: the mount child and nothing else.
bool isOurMountChild(pid_t pid) {
    std::error_code ec;
    // A link that cannot be read gives an empty path, which differs from our own, so the process
    // is not taken for the child.
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe != self) {
        return false;
    }
    const auto args = procEntries(pid, "cmdline");
    const auto env = procEntries(pid, "environ");
    // The first argument is the program's name and is left out of the search. With no arguments
    // there is nothing to skip, and stepping past the end must be avoided.
    const bool mount = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "mount") != args.end();
    const bool marked = std::find(env.begin(), env.end(), "IS_TESSMOOR_CHILD_PROCESS=true") != env.end();
    return mount && marked;
}

} // namespace

// No readable record means there is nothing to end, which is success. A record that is no process
// id is an error and stays in place.
Status KillMountProcess() {
    const std::string file = constants::MakeTmoorPath({constants::MountProcessFileName});
    auto text = lib::files::readFile(file, 64);
    if (!text) {
        return {};
    }
    auto pid = parsePid(*text);
    if (!pid) {
        return lib::errors::wrapped(pidSentence, pid.error());
    }
    // Signal 0 delivers nothing and merely tests whether the process exists. With ESRCH it is gone
    // and just the record is left to remove; other errors, such as a lack of permission, mean it
    // exists.
    if (::kill(*pid, 0) != 0 && errno == ESRCH) {
        std::filesystem::remove(file);
        return {};
    }
    // Process ids are reused, so a live one may belong to another program. That one is spared and
    // its record dropped; a failed kill returns before the removal and keeps the record.
    if (isOurMountChild(*pid) && ::kill(*pid, SIGKILL) != 0) {
        return fail(lib::errors::fromErrno("kill " + std::to_string(*pid), errno));
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return {};
}

// Binds to port 0, for which the system picks a free port, and reads the choice back from the
// socket. The result is the decimal text of that port.
lib::errors::Result<std::string> GetPort() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo("localhost", "0", &hints, &found); rc != 0) {
        return fail("lookup localhost: {}", ::gai_strerror(rc));
    }
    // Frees the address list on each way out, including the error returns below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    // Uses the first address found for localhost, which may be IPv4 or IPv6, since the hints allow
    // both.
    lib::files::Fd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd.get(), 1) != 0) {
        return fail("Error accessing port 0: {}", lib::errors::systemMessage(errno));
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail("Error accessing port 0: {}", lib::errors::systemMessage(errno));
    }
    // The port sits in a different structure for each family and is in network byte order. Port
    // 8080 is stored as bytes 1F 90, which a little-endian machine reads as 36895 until ntohs
    // turns them round.
    const auto port = addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&addr)->sin_port;
    return std::to_string(ntohs(port));
}

void MaybePrintKubectlDownloadMsg(std::string_view osName, std::ostream& out, const LookPath& lookPath) {
    if (!lib::registry::global().getBool("WantKubectlDownloadMsg")) {
        return;
    }
    // The version carries a build mark after "+" that no release path has.
    std::string_view version = constants::DefaultKubernetesVersion;
    // "v1.2.3+x" becomes "v1.2.3". Without a "+" find returns npos and the whole version stays.
    version = version.substr(0, version.find('+'));
    const bool windows = osName == "windows";
    const std::string address =
        lib::http::joinURL(pelornctl::constants::installationSetting("PELORNCTL_STORAGE_URL"),
                           fmt::format("/kubernetes-release/release/{}/bin/{}/amd64/{}", version, osName,
                                       windows ? "kubectl.exe" : "kubectl"));
    const std::string verb = windows ? "do" : "run";
    const std::string steps =
        windows ? "download kubectl from:\n" + address + "\nAdd kubectl to your system PATH"
                : "curl -Lo kubectl " + address + " && chmod +x kubectl && sudo mv kubectl /usr/local/bin/";
    // On Windows either name will do, since a lookup may need the ".exe" ending. Elsewhere just
    // the plain name is tried.
    if (lookPath("kubectl") || (windows && lookPath("kubectl.exe"))) {
        return;
    }
    out << "========================================\nkubectl could not be found on your path. kubectl is a "
           "requirement for using tessmoor\nTo install kubectl, please "
        << verb << " the following:\n\n"
        << steps
        << "\n\nTo disable this message, run the following:\n\ntessmoor config set WantKubectlDownloadMsg "
           "false\n========================================\n";
}

} // namespace tessmoor::cmd::util
