// A file server on loopback over HTTPS for download tests: each path answers with its file and a correct
// Content-Length, or fails the way a real transfer can: a status page, a connection cut mid-body, or a
// stall mid-body that lasts until the server stops. The certificate comes from a fresh test CA.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/tls/test_ca.h"

namespace fakes {

enum class Serve { Whole, Status404, CutMidBody, StallMidBody };

class FilesServer {
public:
    explicit FilesServer(const std::filesystem::path& dir);
    ~FilesServer();
    FilesServer(const FilesServer&) = delete;
    FilesServer& operator=(const FilesServer&) = delete;

    // "https://127.0.0.1:<port>".
    std::string baseURL() const;
    const std::filesystem::path& caFile() const;

    void put(const std::string& path, std::string content, Serve how = Serve::Whole);
    // The paths asked for, in order.
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace fakes
