/*
 * Binds libcurl at run time and wraps its handles in owning types. The first call of api() runs
 * load(), which has open() fill a table of function pointers and then initialises the library;
 * later calls get the same stored result. Easy, Multi and HeaderList reach libcurl only through
 * that table. A transfer is either run to its end by Easy::perform, or handed to a Multi and moved
 * on by repeated perform and poll calls. The trust functions at the end set TLS options on an Easy
 * before its transfer starts.
 */
#include "lib/http/curl.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

namespace lib::http::curl {

namespace {

// Looks NAME up in the loaded library; false when it is missing.
template <typename F>
bool resolve(void* library, const char* name, F& function) {
    void* address = dlsym(library, name);
    if (address == nullptr) {
        return false;
    }
    // dlsym gives functions as object pointers; POSIX guarantees the round trip.
    function = reinterpret_cast<F>(address);
    return true;
}

// Called once, by api(). The table is static because callers keep the returned pointer, while the
// result of open() ends with this function.
errors::Result<const Api*> load() {
    static Api table{};
    auto loaded = curl::open(libraryName);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    table = *loaded;
    // Global initialisation must come before any handle is made. The table is already complete
    // here, so easyStrerror can be used for the message.
    if (CURLcode rc = table.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        return errors::fail("libcurl could not be initialised: {}", table.easyStrerror(rc));
    }
    return &table;
}

errors::Result<std::string> readText(const std::string& path) {
    std::error_code ignored;
    std::ifstream in(path, std::ios::binary);
    // On Linux a folder can be opened as a stream and fails only when read, which would look like
    // an empty file, so folders are refused here. The error_code overload keeps the check from
    // throwing.
    if (!in || std::filesystem::is_directory(path, ignored)) {
        return errors::fail("cannot read CA file {}", path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

errors::Result<Api> open(const char* name) {
    // Loaded for good: handles and callbacks may live until the process ends.
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // Kept in a variable because dlerror clears its text when called: a second call would
        // return null.
        const char* why = dlerror();
        return errors::fail("cannot load libcurl: {}", why != nullptr ? why : name);
    }
    Api a{};
    const char* missing = nullptr;
    // Remembers the first missing symbol and skips the lookups after it, so the error names
    // exactly one function.
    auto need = [&](const char* symbol, auto& function) {
        if (missing == nullptr && !resolve(library, symbol, function)) {
            missing = symbol;
        }
    };
    need("curl_global_init", a.globalInit);
    need("curl_easy_init", a.easyInit);
    need("curl_easy_cleanup", a.easyCleanup);
    need("curl_easy_reset", a.easyReset);
    need("curl_easy_setopt", a.easySetopt);
    need("curl_easy_perform", a.easyPerform);
    need("curl_easy_getinfo", a.easyGetinfo);
    need("curl_easy_strerror", a.easyStrerror);
    need("curl_slist_append", a.slistAppend);
    need("curl_slist_free_all", a.slistFreeAll);
    need("curl_multi_init", a.multiInit);
    need("curl_multi_add_handle", a.multiAddHandle);
    need("curl_multi_remove_handle", a.multiRemoveHandle);
    need("curl_multi_perform", a.multiPerform);
    need("curl_multi_poll", a.multiPoll);
    need("curl_multi_info_read", a.multiInfoRead);
    need("curl_multi_cleanup", a.multiCleanup);
    need("curl_multi_wakeup", a.multiWakeup);
    if (missing != nullptr) {
        dlclose(library);
        return errors::fail("cannot load libcurl: {} has no {}", name, missing);
    }
    return a;
}

errors::Result<const Api*> api() {
    // The language makes this initialisation run once even when several threads arrive together. A
    // failure is stored too: later calls return the same error without another attempt.
    static const errors::Result<const Api*> loaded = load();
    return loaded;
}

HeaderList::~HeaderList() {
    if (list_ != nullptr) {
        (*api())->slistFreeAll(list_); // a list exists only once libcurl is loaded
    }
}

void HeaderList::add(const std::string& line) {
    if (auto a = api()) {
        // slistAppend returns the head of the list, or null on failure with the old list
        // untouched. Storing that null would lose the lines added so far.
        if (curl_slist* longer = (*a)->slistAppend(list_, line.c_str())) {
            list_ = longer;
        }
    }
}

// Lives on the heap so that its address stays the same when an Easy is moved: libcurl holds a
// pointer to the errors buffer inside it.
struct Easy::State {
    const Api* api = nullptr;
    CURL* handle = nullptr;
    char errors[CURL_ERROR_SIZE] = {};

    // What every transfer has: the detailed error text, and no signals (transfers run on any thread).
    void defaults() {
        errors[0] = '\0';
        api->easySetopt(handle, CURLOPT_ERRORBUFFER, errors);
        api->easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
    }
};

errors::Result<Easy> Easy::create() {
    auto a = api();
    if (!a) {
        return std::unexpected(a.error());
    }
    auto state = std::make_unique<State>();
    state->api = *a;
    state->handle = state->api->easyInit();
    if (state->handle == nullptr) {
        return errors::fail("libcurl could not create a transfer");
    }
    state->defaults();
    return Easy(std::move(state));
}

Easy::Easy(std::unique_ptr<State> state) : state_(std::move(state)) {}
Easy::Easy(Easy&&) noexcept = default;
Easy& Easy::operator=(Easy&&) noexcept = default;

Easy::~Easy() {
    // A moved-from Easy has no state and nothing to clean up.
    if (state_ != nullptr) {
        state_->api->easyCleanup(state_->handle);
    }
}

CURL* Easy::get() const {
    return state_->handle;
}

void Easy::reset() {
    state_->api->easyReset(state_->handle);
    // easyReset also forgets the error buffer and the no-signal option, so both are set again.
    state_->defaults();
}

// easySetopt is variadic and converts nothing to the type an option expects. T must therefore be
// exactly right, for example long and not int for a numeric option, which the typed set overloads
// ensure.
template <typename T>
CURLcode Easy::setopt(CURLoption option, T value) {
    return state_->api->easySetopt(state_->handle, option, value);
}

CURLcode Easy::set(CURLoption option, long value) {
    return setopt(option, value);
}

CURLcode Easy::set(CURLoption option, const char* value) {
    return setopt(option, value);
}

// Without this overload a bare nullptr would be ambiguous between the pointer and callback
// overloads.
CURLcode Easy::set(CURLoption option, std::nullptr_t) {
    return setopt(option, static_cast<void*>(nullptr));
}

CURLcode Easy::set(CURLoption option, void* data) {
    return setopt(option, data);
}

CURLcode Easy::set(CURLoption option, curl_write_callback callback) {
    return setopt(option, callback);
}

CURLcode Easy::set(CURLoption option, curl_xferinfo_callback callback) {
    return setopt(option, callback);
}

CURLcode Easy::set(CURLoption option, const HeaderList& headers) {
    return setopt(option, headers.get());
}

CURLcode Easy::setBlob(CURLoption option, std::string_view data) {
    // CURL_BLOB_COPY: libcurl copies the bytes, so its pointer is never written through.
    curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
    return setopt(option, &blob);
}

CURLcode Easy::perform() {
    // Clears the text of an earlier transfer, which failure() would otherwise report for this one.
    state_->errors[0] = '\0';
    return state_->api->easyPerform(state_->handle);
}

long Easy::responseCode() const {
    // Stays 0 when no response code has been received.
    long code = 0;
    state_->api->easyGetinfo(state_->handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::string Easy::textInfo(CURLINFO info) const {
    // INFO must be one that yields a string, as libcurl writes a char pointer through this
    // address. The pointer may be null even on success, and a std::string cannot be built from
    // null.
    const char* text = nullptr;
    if (state_->api->easyGetinfo(state_->handle, info, &text) != CURLE_OK || text == nullptr) {
        return {};
    }
    return text;
}

std::string Easy::failure(CURLcode code) const {
    if (state_->errors[0] != '\0') {
        return state_->errors;
    }
    return state_->api->easyStrerror(code);
}

// The Multi keeps the raw handle of EASY and detaches it in its destructor, so it must be
// destroyed before the Easy that owns the handle. Moving the Easy meanwhile is fine, as the handle
// itself stays the same.
errors::Result<Multi> Multi::create(Easy& easy) {
    auto a = api();
    if (!a) {
        return std::unexpected(a.error());
    }
    CURLM* multi = (*a)->multiInit();
    if (multi == nullptr) {
        return errors::fail("libcurl could not create a transfer");
    }
    if ((*a)->multiAddHandle(multi, easy.get()) != CURLM_OK) {
        (*a)->multiCleanup(multi);
        return errors::fail("libcurl could not start a transfer");
    }
    return Multi(*a, multi, easy.get());
}

// Taking multi_ away from OTHER makes its destructor do nothing, so the handle is released once.
Multi::Multi(Multi&& other) noexcept
    : api_(other.api_), multi_(std::exchange(other.multi_, nullptr)), easy_(other.easy_),
      result_(other.result_) {}

// Swapping passes the transfer held here to OTHER, whose destructor then ends it.
Multi& Multi::operator=(Multi&& other) noexcept {
    if (this != &other) {
        std::swap(api_, other.api_);
        std::swap(multi_, other.multi_);
        std::swap(easy_, other.easy_);
        std::swap(result_, other.result_);
    }
    return *this;
}

Multi::~Multi() {
    if (multi_ != nullptr) {
        // libcurl wants easy handles removed before the multi handle is cleaned up.
        api_->multiRemoveHandle(multi_, easy_);
        api_->multiCleanup(multi_);
    }
}

bool Multi::perform() {
    // Once a result is stored, further calls return false without entering libcurl.
    if (result_) {
        return false;
    }
    int running = 0;
    api_->multiPerform(multi_, &running);
    if (running != 0) {
        return true;
    }
    result_ = CURLE_OK;
    int left = 0;
    // Reads the queue until it is empty. The result is copied at once because a message does not
    // outlive the removal of its handle or the cleanup of the multi handle.
    while (CURLMsg* msg = api_->multiInfoRead(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            result_ = msg->data.result;
        }
    }
    return false;
}

// Returns early on socket activity or a wakeup, so the caller goes back to perform() without
// assuming that data came or that the time passed.
void Multi::poll(int timeoutMs) {
    api_->multiPoll(multi_, nullptr, 0, timeoutMs, nullptr);
}

void Multi::wakeup() {
    // With no poll under way, the wakeup is kept and makes the next poll return at once.
    api_->multiWakeup(multi_);
}

errors::Status trustSystemAnd(Easy& easy, const std::string& caFile) {
    easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 makes libcurl match the certificate against the host name; 0 would skip that check.
    easy.set(CURLOPT_SSL_VERIFYHOST, 2L);
    // With no extra file, libcurl's own CA settings stay as they are.
    if (caFile.empty()) {
        return {};
    }
    auto extra = readText(caFile);
    if (!extra) {
        return std::unexpected(extra.error());
    }
    // Looks only for the opening marker, so a file of another kind, or an empty one, is reported
    // here instead of as a failed handshake later.
    if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return errors::fail("no certificate found in the CA file");
    }
    // A CA blob takes the place of the bundle file, so the bundle comes first in it; the CA folder,
    // when libcurl has one, is still searched.
    std::string bundle;
    if (auto systemFile = easy.textInfo(CURLINFO_CAINFO); !systemFile.empty()) {
        if (auto system = readText(systemFile)) {
            // The line break keeps the two files apart: if the system bundle lacks a final one,
            // its END line would run into the first BEGIN line of the extra file. An unreadable
            // system bundle is left out without an error.
            bundle = std::move(*system) + "\n";
        }
    }
    bundle += *extra;
    easy.setBlob(CURLOPT_CAINFO_BLOB, bundle);
    return {};
}

void trustOnly(Easy& easy, const std::string& pem) {
    easy.setBlob(CURLOPT_CAINFO_BLOB, pem);
    easy.set(CURLOPT_CAINFO, nullptr);
    // A CA blob does not switch off the CA folder, so without this a certificate issued by a
    // system CA in that folder would be accepted too.
    easy.set(CURLOPT_CAPATH, nullptr);
}

// setBlob has libcurl copy both texts, so the strings need not outlive this call.
void clientCertificate(Easy& easy, const std::string& certPem, const std::string& keyPem) {
    easy.setBlob(CURLOPT_SSLCERT_BLOB, certPem);
    easy.set(CURLOPT_SSLCERTTYPE, "PEM");
    easy.setBlob(CURLOPT_SSLKEY_BLOB, keyPem);
    easy.set(CURLOPT_SSLKEYTYPE, "PEM");
}

} // namespace lib::http::curl
