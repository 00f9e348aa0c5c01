/*
 * Serves files held in memory over HTTPS from a background thread. put() and requests() share the
 * map and the request list with the handlers under one mutex; serve() copies its entry out under
 * that lock and sends the body without it. The constructor returns once the server is running. The
 * destructor raises the stopping flag before it stops the server and joins, because a stalled body
 * waits for that flag.
 */
#include "fakes/files_server/files_server.h"

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fakes {

struct FilesServer::Impl {
    explicit Impl(const std::filesystem::path& dir)
        : ca(dir, "files test CA"), cert(ca.issueServer("files")),
          server(cert.certFile.c_str(), cert.keyFile.c_str()) {}

    struct File {
        std::string content;
        Serve how;
    };

    // Declaration order matters: the certificate is issued from ca, and server reads the
    // certificate's files while it is constructed.
    TestCA ca;
    KeyPair cert;
    httplib::SSLServer server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::map<std::string, File> files;
    std::vector<std::string> requests;

    void serve(const httplib::Request& req, httplib::Response& res) {
        // A copy, so that a put() to the same path during a transfer does not change the body
        // being sent.
        File file;
        {
            std::lock_guard lock(mutex);
            requests.push_back(req.path);
            auto it = files.find(req.path);
            if (it == files.end()) {
                file = {"404 page not found\n", Serve::Status404};
            } else {
                file = it->second;
            }
        }
        if (file.how == Serve::Status404) {
            res.status = 404;
            res.set_content(file.content, "text/plain");
            return;
        }
        const std::size_t size = file.content.size();
        // The full size is announced in each case, but a cut or stalled body stops at half: of 10
        // bytes, 5 are sent under a Content-Length of 10.
        const std::size_t half = file.how == Serve::Whole ? size : size / 2;
        res.set_content_provider(
            size, "application/octet-stream",
            [this, file, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The library calls again with a larger offset as bytes go out; at offset 5 of
                // those 10, the code below decides how the transfer ends.
                if (offset < half) {
                    return sink.write(file.content.data() + offset, half - offset);
                }
                if (file.how == Serve::Whole) {
                    return true;
                }
                while (file.how == Serve::StallMidBody && !stopping) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return false; // drops the connection
            });
    }
};

FilesServer::FilesServer(const std::filesystem::path& dir) : impl_(std::make_unique<Impl>(dir)) {
    impl_->server.Get(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); });
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) {
        // Thrown before the thread starts, so there is nothing to join.
        throw std::runtime_error("files server: cannot listen on loopback");
    }
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FilesServer::~FilesServer() {
    impl_->stopping = true;
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::string FilesServer::baseURL() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

const std::filesystem::path& FilesServer::caFile() const {
    return impl_->ca.caFile();
}

void FilesServer::put(const std::string& path, std::string content, Serve how) {
    std::lock_guard lock(impl_->mutex);
    impl_->files[path] = {std::move(content), how};
}

std::vector<std::string> FilesServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

} // namespace fakes
