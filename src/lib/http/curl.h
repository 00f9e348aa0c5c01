// The one libcurl layer: libcurl is set up once, easy and multi handles and header lists are owned, and
// the TLS trust options live here, so every HTTP user of the program (the web-service client, the
// Kubernetes client, downloads) configures transfers the same way.
//
// libcurl and the thirty-odd libraries it depends on are loaded on first use, not at start-up: most
// commands never make a request, and loading them costs more than the rest of such a command's run.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::http::curl {

// libcurl's functions this program calls.
struct Api {
    CURLcode (*globalInit)(long flags);
    CURL* (*easyInit)();
    void (*easyCleanup)(CURL* handle);
    void (*easyReset)(CURL* handle);
    CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easyPerform)(CURL* handle);
    CURLcode (*easyGetinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easyStrerror)(CURLcode code);
    curl_slist* (*slistAppend)(curl_slist* list, const char* line);
    void (*slistFreeAll)(curl_slist* list);
    CURLM* (*multiInit)();
    CURLMcode (*multiAddHandle)(CURLM* multi, CURL* handle);
    CURLMcode (*multiRemoveHandle)(CURLM* multi, CURL* handle);
    CURLMcode (*multiPerform)(CURLM* multi, int* running);
    CURLMcode (*multiPoll)(CURLM* multi, curl_waitfd* extra, unsigned count, int timeoutMs, int* ready);
    CURLMsg* (*multiInfoRead)(CURLM* multi, int* left);
    CURLMcode (*multiCleanup)(CURLM* multi);
    CURLMcode (*multiWakeup)(CURLM* multi);
};

// The shared library that is loaded: the runtime of the libcurl this program is built against.
inline constexpr const char* libraryName = "libcurl.so.4";

// Loads the library NAME and resolves the functions; the error names what could not be loaded.
errors::Result<Api> open(const char* name);

// libcurl, loaded and initialised on the first call; the error says why it cannot be used.
errors::Result<const Api*> api();

// Owns a header list for the life of a transfer.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList();

    // Adds "Name: value" (or "Name:" to drop a header libcurl would send).
    void add(const std::string& line);
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// One easy handle with its error buffer.
class Easy {
public:
    static errors::Result<Easy> create();
    Easy(Easy&&) noexcept;
    Easy& operator=(Easy&&) noexcept;
    ~Easy();

    CURL* get() const;
    // Back to libcurl's defaults; the connection cache stays.
    void reset();

    CURLcode set(CURLoption option, long value);
    CURLcode set(CURLoption option, const char* value);
    CURLcode set(CURLoption option, const std::string& value) { return set(option, value.c_str()); }
    CURLcode set(CURLoption option, std::nullptr_t);
    CURLcode set(CURLoption option, void* data);
    CURLcode set(CURLoption option, const HeaderList& headers);
    // Body and header callbacks, and the progress callback.
    CURLcode set(CURLoption option, curl_write_callback callback);
    CURLcode set(CURLoption option, curl_xferinfo_callback callback);
    // A blob option; libcurl keeps its own copy.
    CURLcode setBlob(CURLoption option, std::string_view data);

    CURLcode perform();
    long responseCode() const;
    // A text the handle reports (CURLINFO_CAINFO: the built-in CA bundle); empty when it has none.
    std::string textInfo(CURLINFO info) const;
    // What made CODE fail: libcurl's detailed text when it left one, else the code's text.
    std::string failure(CURLcode code) const;

private:
    struct State;
    explicit Easy(std::unique_ptr<State> state);
    template <typename T>
    CURLcode setopt(CURLoption option, T value);

    std::unique_ptr<State> state_;
};

// A multi handle driving one easy handle: a transfer that is read while it runs.
class Multi {
public:
    static errors::Result<Multi> create(Easy& easy);
    Multi(Multi&&) noexcept;
    Multi& operator=(Multi&&) noexcept;
    ~Multi();

    // Moves what has arrived; false once the transfer has ended.
    bool perform();
    // Waits up to TIMEOUT_MS for something to do.
    void poll(int timeoutMs);
    // Ends a poll under way at once; any thread may call it.
    void wakeup();
    // The result of the transfer, once it has ended.
    std::optional<CURLcode> result() const { return result_; }

private:
    Multi(const Api* api, CURLM* multi, CURL* easy) : api_(api), multi_(multi), easy_(easy) {}

    const Api* api_ = nullptr;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    std::optional<CURLcode> result_;
};

// TLS that verifies the peer and its name against the system's CAs plus the PEM bundle CA_FILE, when
// one is named. An unreadable CA file, or one without a certificate, is an error.
errors::Status trustSystemAnd(Easy& easy, const std::string& caFile);
// TLS that verifies the peer against the CAs in PEM alone.
void trustOnly(Easy& easy, const std::string& pem);
// A client certificate and its key, both PEM.
void clientCertificate(Easy& easy, const std::string& certPem, const std::string& keyPem);

} // namespace lib::http::curl
