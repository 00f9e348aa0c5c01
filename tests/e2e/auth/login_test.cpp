// Runs of the built program's login against the maker's services double, with curl as the browser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fakes/run.h"
#include "fakes/services/maker_services.h"
#include "fakes/testdir.h"

namespace {

namespace fs = std::filesystem;
using fakes::Route;

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Port 3000 is the program's fixed callback port. Runs of these tests from other build folders on the same
// machine take turns through a lock file; anything else holding the port is waited out.
class PortLock {
public:
    PortLock() : fd_(::open("/tmp/pelornctl-login-port3000.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    ~PortLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    int fd_;
};

bool port3000Free() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // As the login's server does: connections of earlier runs waiting out TIME_WAIT do not hold the port.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

// The browser may still be writing the page when the login has ended.
std::string waitForFile(const fs::path& p) {
    for (int i = 0; i < 500 && !fs::exists(p); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return readFile(p);
}

class Login : public ::testing::Test {
protected:
    PortLock lock;
    fakes::TestDir home;
    fakes::MakerServices services{home / "services"};
    fs::path bin = home / "bin";
    fs::path page = home / "page";

    // The browser: once the callback server answers, curl follows the authorisation address to it and
    // keeps the page it gets, followed by the HTTP status.
    void SetUp() override {
        for (int i = 0; i < 300 && !port3000Free(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        fs::create_directories(bin);
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\n"
               << "(\n"
               << "  i=0\n"
               << "  until curl -s -o /dev/null http://127.0.0.1:3000/ || [ $i -ge 400 ]; do i=$((i+1)); "
                  "sleep 0.02; done\n"
               << "  curl -sS -L --cacert '" << services.caFile().string()
               << "' -w '\\n%{http_code}' \"$1\" > '" << page.string() << ".tmp' 2>&1\n"
               << "  mv '" << page.string() << ".tmp' '" << page.string() << "'\n"
               << ") </dev/null >/dev/null 2>&1 &\n";
        script.close();
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }

    fakes::RunResult login() {
        auto o = services.runOptions(home.path());
        o.env["TERM"] = std::nullopt;
        o.env["PATH"] = bin.string() + ":/usr/bin:/bin";
        return fakes::run({fakes::pelornctlPath(), "login"}, o);
    }

    std::string settings() const { return readFile(home / ".pelorn" / "config" / "config.json"); }
};

TEST_F(Login, StoresTheTokenAndShowsTheSuccessPage) {
    auto r = login();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Login Success!\n");
    auto url =
        services.baseURL() + "/oauth2/auth?access_type=offline&client_id=" + services.clientID +
        "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fgoogle_verify&response_type=code&scope=session&state=";
    auto state = services.requests(Route::Authorise).at(0).param("state");
    EXPECT_EQ(r.err, "You will now be taken to your browser for authentication\nAuthentication URL: " + url +
                         state + "\nServer closed\n");
    EXPECT_EQ(r.err.find(services.clientSecret), std::string::npos);

    EXPECT_EQ(settings(), "{\n    \"token\": \"login-token-1\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat((home / ".pelorn" / "config" / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto shown = waitForFile(page);
    EXPECT_TRUE(shown.ends_with("</html>\n\n200")) << shown;
    EXPECT_NE(shown.find("pelornctl is now set up to use your account"), std::string::npos);

    // A fresh state for each login.
    EXPECT_GE(state.size(), 16u);
    fs::remove(page);
    ASSERT_EQ(login().status, 0);
    EXPECT_NE(services.requests(Route::Authorise).back().param("state"), state);
}

TEST_F(Login, RefusedSessionShowsItsMessageAndEndsWithStatusOne) {
    services.setReply(Route::Session, {401, R"({"data":{"message":"account locked"}})"});
    auto r = login();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error Login: account locked Status: 401 Unauthorized \n");
    EXPECT_TRUE(r.err.ends_with("Server closed\n")) << r.err;
    EXPECT_NE(waitForFile(page).find("The login has failed. account locked"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / ".pelorn" / "config" / "config.json"));
}

TEST_F(Login, DeniedAuthorisationEndsWithStatusOne) {
    services.setAuthorisation({.code = {}, .errorDescription = "The user denied access", .state = {}});
    auto r = login();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(waitForFile(page).find("The login has failed. The user denied access"), std::string::npos);
}

TEST_F(Login, TokenThatCannotBeStoredEndsWithoutAPage) {
    // A folder where the settings file should be.
    fs::create_directories(home / ".pelorn" / "config" / "config.json");
    auto r = login();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Error Saving Token: Could not ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(" \n"));
    EXPECT_EQ(r.err.find("Server closed"), std::string::npos);
    EXPECT_NE(waitForFile(page).find("Empty reply from server"), std::string::npos);
}

TEST_F(Login, SettingsFolderThatCannotBeMadeIsFatal) {
    std::ofstream(home / ".pelorn") << "a file where the folder should be";
    auto r = login();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mkdir " + (home / ".pelorn").string()), std::string::npos) << r.err;
    EXPECT_EQ(services.count(Route::Authorise), 0u);
}

} // namespace
