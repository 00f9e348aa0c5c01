// Runs of the built program's login against the maker's services double, with curl as the browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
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

// A listening socket on ADDRESS port 3000, closed at the end of the scope; invalid when it cannot be had.
class Listener {
public:
    explicit Listener(const std::string& address, bool listen = true) {
        bool v6 = address.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // As the login's server does: connections of earlier runs waiting out TIME_WAIT do not hold the port.
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(3000);
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            size = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(3000);
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            size = sizeof *a;
        }
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) == 0 &&
              (!listen || ::listen(fd_, 8) == 0);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

bool port3000Free() {
    return Listener("127.0.0.1", false).ok() && Listener("::1", false).ok();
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

    fs::path opened = home / "opened";

    void SetUp() override {
        for (int i = 0; i < 300 && !port3000Free(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        fs::create_directories(bin);
        writeBrowser("");
    }

    // The browser: it notes that it was opened, runs FIRST (a shell command), then curl follows the
    // authorisation address to the callback server and keeps the page it gets, followed by the HTTP
    // status.
    void writeBrowser(const std::string& first) {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\n"
               << "touch '" << opened.string() << "'\n"
               << "(\n"
               << "  " << (first.empty() ? ":" : first) << "\n"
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
    auto authorise = services.requests(Route::Authorise).at(0);
    auto state = authorise.param("state");
    auto url = services.baseURL() + "/oauth2/auth?access_type=offline&client_id=" + services.clientID +
               "&code_challenge=" + authorise.param("code_challenge") +
               "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fgoogle_verify"
               "&response_type=code&scope=session&state=";
    EXPECT_EQ(r.err, "You will now be taken to your browser for authentication\nAuthentication URL: " + url +
                         state + "\nServer closed\n");
    // The code went back with the verifier of the challenge, which the double checked.
    EXPECT_EQ(authorise.param("code_challenge").size(), 43u);
    EXPECT_FALSE(services.requests(Route::Token).at(0).param("code_verifier").empty());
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

// The redirect names localhost, which reaches both loopback addresses: a port held on either by another
// program ends the login before the browser is opened.
TEST_F(Login, CallbackAddressHeldElsewhereEndsTheLoginBeforeTheBrowserOpens) {
    for (std::string address : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        Listener squatter(address);
        ASSERT_TRUE(squatter.ok());
        auto r = login();
        EXPECT_EQ(r.status, 1);
        auto shown = address == "::1" ? "[::1]:3000" : "127.0.0.1:3000";
        EXPECT_EQ(r.err, std::string("listen: listen tcp ") + shown + ": bind: Address already in use\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(opened));
        EXPECT_EQ(services.count(Route::Authorise), 0u);
    }
}

// A callback with a wrong state, as any local program can send, is refused with the failure page and the
// login goes on to complete with its own.
TEST_F(Login, WrongStateCallbackIsRefusedAndTheLoginCompletes) {
    fs::path forged = home / "forged";
    writeBrowser("curl -sS 'http://localhost:3000/google_verify?code=stolen&state=forged' > '" +
                 forged.string() + "' 2>&1");
    auto r = login();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Login Success!\n");
    EXPECT_NE(waitForFile(page).find("pelornctl is now set up to use your account"), std::string::npos);
    EXPECT_NE(readFile(forged).find("The callback&#39;s state does not match this login"), std::string::npos)
        << readFile(forged);
    EXPECT_EQ(settings(), "{\n    \"token\": \"login-token-1\"\n}");
    EXPECT_NE(r.err.find("\nThe callback's state does not match this login\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nServer closed\n")) << r.err;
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
    // The browser may come back before the address is printed: the server listens from the start.
    EXPECT_NE(r.err.find("\nThe user denied access\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nServer closed\n")) << r.err;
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
