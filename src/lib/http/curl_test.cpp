// Downloads and the CA options against a local HTTPS double whose certificate a throw-away CA issued.
#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "fakes/files.h"
#include "fakes/testdir.h"
#include "fakes/tls/test_ca.h"
#include "lib/http/client.h"
#include "lib/http/curl.h"

namespace {

using namespace std::chrono_literals;
using lib::http::Client;
using lib::http::Request;

// Bytes that no off-by-one in the sink can reproduce by chance.
std::string pattern(std::size_t size) {
    // The size is set first and every byte is then overwritten, so the zero fill never shows in
    // the result.
    std::string out(size, '\0');
    // The generator's state must not be zero: shifts and exclusive-ors of zero stay zero, and the
    // whole file would be zero bytes. A fixed start gives the same bytes on each run.
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

// An HTTPS server on its own thread, with one address for a good file, one for an error and one
// that stalls. The order of the members matters: the certificate needs the CA, the CA needs the
// folder, and the thread comes after the server and the image so that it is joined before they are
// destroyed.
struct FileServer {
    fakes::TestDir dir;
    fakes::TestCA ca{dir.path(), "download test CA"};
    fakes::KeyPair cert = ca.issueServer("files");
    httplib::SSLServer server{cert.certFile.c_str(), cert.keyFile.c_str()};
    // 3145745 bytes: the odd 17 at the end make the last piece shorter than any round buffer size.
    std::string image = pattern(3 * 1024 * 1024 + 17);
    std::jthread thread;
    int port = 0;

    FileServer() {
        server.Get("/image", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(image, "application/octet-stream");
        });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such file", "text/plain");
        });
        // Half of the file, then nothing more for longer than the client's time-out.
        server.Get("/stalls", [this](const httplib::Request&, httplib::Response& res) {
            // The first call writes 1572872 of the 3145745 bytes. The next call has a non-zero
            // offset, sleeps and returns false, which makes the server give up the reply.
            res.set_content_provider(image.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             return sink.write(image.data(), image.size() / 2);
                                         }
                                         std::this_thread::sleep_for(4s);
                                         return false;
                                     });
        });
        // Binding happens before the thread starts, so the port is known to url() and the kernel
        // has picked a free one.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::jthread([this] { server.listen_after_bind(); });
        // Waits until the loop runs, so that the first request and the stop() in the destructor
        // both meet a running server.
        while (!server.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Makes listen_after_bind() return. The thread's own destructor joins it afterwards and would
    // wait forever without this.
    ~FileServer() { server.stop(); }

    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(port) + path;
    }
};

// The server is declared before the client because the client's options take the path of its CA
// file. The time-out of 1 s is well under the 4 s that "/stalls" sleeps.
struct DownloadTest : ::testing::Test {
    FileServer files;
    fakes::TestDir out;
    Client client{{.caFile = files.ca.caFile().string(), .connectTimeout = 5s, .timeout = 1s}};
};

TEST_F(DownloadTest, StreamsTheBodyIntoTheFileAndReportsProgress) {
    std::uint64_t last = 0;
    std::uint64_t total = 0;
    bool backwards = false;
    auto reply = client.download(Request::get(files.url("/image")), out / "image",
                                 [&](std::uint64_t received, std::uint64_t size) {
                                     // Once set, the flag stays set, so a single step back
                                     // anywhere in the transfer fails the test.
                                     backwards = backwards || received < last;
                                     last = received;
                                     total = size;
                                 });
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    // The body went to the file, so the reply must not hold a second copy.
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(fakes::readFile(out / "image"), files.image);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(last, files.image.size());
    EXPECT_EQ(total, files.image.size());
}

TEST_F(DownloadTest, AnErrorReplyKeepsItsBodyAndLeavesNoFile) {
    auto reply = client.download(Request::get(files.url("/missing")), out / "image");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 404);
    // Here it is the other way round: the text of the error comes back in memory and the target is
    // not created.
    EXPECT_EQ(reply->body, "no such file");
    EXPECT_FALSE(std::filesystem::exists(out / "image"));
}

TEST_F(DownloadTest, AStalledDownloadEndsAndLeavesNoFile) {
    auto started = std::chrono::steady_clock::now();
    auto reply = client.download(Request::get(files.url("/stalls")), out / "image");
    ASSERT_FALSE(reply);
    // The bound lies between the client's 1 s and the server's 4 s, so a download that ended
    // because the server gave up would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
    EXPECT_NE(reply.error().message().find(files.url("/stalls")), std::string::npos)
        << reply.error().message();
    EXPECT_FALSE(std::filesystem::exists(out / "image"));
}

TEST_F(DownloadTest, AFolderThatCannotHoldTheFileIsAnError) {
    // The client itself creates no folders; the failure is expected when it opens the file.
    auto reply = client.download(Request::get(files.url("/image")), out / "no-such-folder" / "image");
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message().find("open "), std::string::npos) << reply.error().message();
}

TEST_F(DownloadTest, TheExtraCAFileMustBeReadableAndHoldACertificate) {
    fakes::writeFile(out / "not-pem.txt", "this is no certificate\n");
    const struct {
        std::filesystem::path caFile;
        std::string expected;
    } cases[] = {
        {out / "missing.pem", "cannot read CA file"},
        {out / "not-pem.txt", "no certificate found in the CA file"},
        {out.path(), "cannot read CA file"}, // a folder
    };
    for (const auto& c : cases) {
        // The constructor returns no result, so a bad CA file has to show up as the error of the
        // first request. The address itself is a working one, which leaves the CA file as the
        // cause.
        auto reply = Client({.caFile = c.caFile.string()}).send(Request::get(files.url("/image")));
        ASSERT_FALSE(reply) << c.caFile;
        EXPECT_NE(reply.error().message().find(c.expected), std::string::npos) << reply.error().message();
    }
}

} // namespace

namespace {

// The first name cannot be loaded at all. The second is a real library without curl's functions,
// which reaches the look-up of the first function.
TEST(LoadingLibcurl, AMissingLibraryOrFunctionIsNamed) {
    const struct {
        const char* name;
        std::string expected;
    } cases[] = {
        {"libcurl-not-installed.so.9", "cannot load libcurl: libcurl-not-installed.so.9"},
        {"libc.so.6", "cannot load libcurl: libc.so.6 has no curl_global_init"},
    };
    for (const auto& c : cases) {
        auto loaded = lib::http::curl::open(c.name);
        ASSERT_FALSE(loaded) << c.name;
        // A prefix is compared because the loader's own text may follow the name.
        EXPECT_TRUE(loaded.error().message().starts_with(c.expected)) << loaded.error().message();
    }
    EXPECT_TRUE(lib::http::curl::open(lib::http::curl::libraryName));
}

} // namespace
