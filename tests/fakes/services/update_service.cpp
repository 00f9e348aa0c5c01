/*
 * Answers update checks and file downloads from an HTTPS server that runs on a background thread.
 * The request handlers and the test's own calls share the scripted answer, the files and the
 * records, and take one mutex to reach them. The constructor returns once the server is running;
 * the destructor stops it and joins the thread before that shared state is freed.
 */
#include "fakes/services/update_service.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "fakes/tls/test_ca.h"

namespace fakes {

// The order of ca, cert and server is needed: the CA issues the certificate, and the server loads
// the files written for it.
struct UpdateService::Impl {
    TestCA ca;
    KeyPair cert;
    httplib::SSLServer server;
    std::thread thread;
    int port = 0;

    // Guards the fields below it. The port needs no lock, since it is set before the thread
    // starts.
    mutable std::mutex mutex;
    int status = 204;
    std::string body;
    std::map<std::string, std::string> files;
    std::vector<nlohmann::json> checks;
    int downloads = 0;

    explicit Impl(const std::filesystem::path& dir)
        : ca(dir, "update service test CA"), cert(ca.issueServer("updates")),
          server(cert.certFile.c_str(), cert.keyFile.c_str()) {}
};

UpdateService::UpdateService(const std::filesystem::path& dir) : impl_(std::make_unique<Impl>(dir)) {
    auto& server = impl_->server;
    if (!server.is_valid()) {
        throw std::runtime_error("update service double: TLS set-up failed");
    }
    server.Post("/1/Updates", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(impl_->mutex);
        // With exceptions turned off, a body that is not JSON is recorded as a discarded value, so
        // the check still counts.
        impl_->checks.push_back(nlohmann::json::parse(req.body, nullptr, false));
        res.status = impl_->status;
        if (!impl_->body.empty()) {
            res.set_content(impl_->body, "application/json");
        }
    });
    server.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(impl_->mutex);
        // Counted before the lookup, so a request for an unknown name that ends in 404 is a
        // download too.
        ++impl_->downloads;
        auto it = impl_->files.find(req.matches[1]);
        if (it == impl_->files.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "application/octet-stream");
    });
    // Binding here, ahead of the thread, makes the port known to baseURL() and lets a failure
    // reach the caller as an exception.
    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) {
        throw std::runtime_error("update service double: cannot bind");
    }
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // Without this wait the destructor could call stop() before the server runs, and then join a
    // thread that never ends.
    while (!impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

UpdateService::~UpdateService() {
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::string UpdateService::baseURL() const {
    return "https://localhost:" + std::to_string(impl_->port);
}

const std::filesystem::path& UpdateService::caFile() const {
    return impl_->ca.caFile();
}

void UpdateService::setAnswer(int status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = status;
    impl_->body = std::move(body);
}

void UpdateService::setOffer(const nlohmann::json& offer) {
    setAnswer(200, offer.dump());
}

void UpdateService::setFile(const std::string& name, std::string bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->files[name] = std::move(bytes);
}

std::vector<nlohmann::json> UpdateService::checks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->checks;
}

int UpdateService::downloads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->downloads;
}

} // namespace fakes
