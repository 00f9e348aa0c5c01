// The update service as a test double on loopback over TLS: POST /1/Updates answers with the scripted
// offer (204 while there is none) and records every check; GET /files/<name> serves the files set here.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

class UpdateService {
public:
    // A fresh test CA and certificate are written to DIR.
    explicit UpdateService(const std::filesystem::path& dir);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    std::string baseURL() const; // "https://localhost:<port>"
    const std::filesystem::path& caFile() const;

    // What a check is answered with: STATUS and BODY (204 and "" by default).
    void setAnswer(int status, std::string body);
    // The offer {initiative, url, sha256, signature} as JSON with status 200.
    void setOffer(const nlohmann::json& offer);
    // Serves BYTES as /files/NAME.
    void setFile(const std::string& name, std::string bytes);

    std::vector<nlohmann::json> checks() const; // the bodies of the checks, in order
    int downloads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace fakes
