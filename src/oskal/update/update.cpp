/*
 * Polls an update service and can replace the target program with a download whose checksum and
 * RSA signature both match. autoUpdate creates one Updater and repeats checkUpdate until an offer
 * arrives or a stop is requested. checkUpdate asks the service through check and lets the offer's
 * initiative decide between applying it, announcing it through State and ignoring it. apply
 * downloads to a temporary file beside the target, verifies it and then renames it into place, in
 * that order, so a rejected download doesn't touch the installed program. Updater reports failures
 * as values; the functions that take a State log them.
 */
#include "oskal/update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lib/files/fd.h"
#include "lib/http/download.h"
#include "lib/kube/base64.h"
#include "oskal/log/log.h"

namespace oskal::update {
namespace {

namespace fs = std::filesystem;
using lib::errors::fail;

constexpr int MinKeyBits = 2048;

// Only a typed view: the shared_ptr keeps ownership, so the result must not be freed or used after
// it.
EVP_PKEY* keyOf(const std::shared_ptr<void>& key) {
    return static_cast<EVP_PKEY*>(key.get());
}

// A missing member, a null and a number all give the same error, while an empty text passes.
Result<std::string> field(const nlohmann::ordered_json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) {
        return fail("update answer: {} missing or not a text", name);
    }
    return it->get<std::string>();
}

// A temporary file beside the target, removed unless released.
struct TempFile {
    fs::path path;
    bool keep = false;
    ~TempFile() {
        if (!keep && !path.empty()) {
            // The error_code overload keeps a failed removal from throwing out of a destructor.
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
};

// The name is in the target's own directory because rename can't cross file systems. For
// "/opt/bin/oskal" the pattern is "/opt/bin/.oskal.update-XXXXXX".
Result<TempFile> makeTemp(const fs::path& target) {
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    // mkstemp overwrites the six X in place, so pattern holds the chosen name afterwards.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return fail(lib::errors::fromErrno("create " + pattern, errno));
    }
    ::close(fd);
    return TempFile{pattern};
}

// Takes the unhashed data and the raw, already decoded signature; OpenSSL computes the SHA-256
// itself. Passing a digest as data would hash it twice and fail.
Status verifySignature(EVP_PKEY* key, const std::string& data, const std::string& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
        return fail("signature check could not start");
    }
    int ok =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Besides 1 for a match, the call can return 0 for a mismatch or a negative value for an
    // error, so testing for nonzero would accept errors.
    if (ok != 1) {
        return fail("bad signature");
    }
    return {};
}

// Gives the verified file the target's mode, puts it on disk and renames it over the target.
Status install(const fs::path& temp, const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        return fail(lib::errors::fromErrno("stat " + target.string(), errno));
    }
    lib::files::Fd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(lib::errors::fromErrno("open " + temp.string(), errno));
    }
    // The new file doesn't inherit the old one's mode, and without this the program could lose its
    // execute bits. The mask drops the file type: 0100755 becomes 0755.
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) {
        return fail(lib::errors::fromErrno("chmod " + temp.string(), errno));
    }
    // The content must reach the disk before the name points to it; in the other order, a crash
    // could leave the target name on an incomplete file.
    if (::fsync(fd.get()) != 0) {
        return fail(lib::errors::fromErrno("sync " + temp.string(), errno));
    }
    // rename swaps the name in one step, so others see either the old program or the new one. A
    // process already running the old file keeps it.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return fail(lib::errors::fromErrno("rename " + target.string(), errno));
    }
    return {};
}

} // namespace

// Returns 64 lower-case digits for the 32-byte digest; the width of two keeps leading zeros, so
// the byte 0x0a gives "0a". It serves both the download's checksum and the user id made from the
// token.
std::string sha256Hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md.data(), &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex += fmt::format("{:02x}", md[i]);
    }
    return hex;
}

Result<Updater> Updater::create(const std::string& keyPem, fs::path target, lib::http::Options http) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr) {
        return fail("the signing key is not a PEM public key");
    }
    // Ownership is taken before the key is examined, so the refusal below frees it too.
    std::shared_ptr<void> owned(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
    // Exactly 2048 bits is accepted. A well-formed key of another type, such as an elliptic curve
    // key, is refused here although its PEM text parsed.
    if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_bits(key) < MinKeyBits) {
        return fail("the signing key is not an RSA key of at least {} bits", MinKeyBits);
    }
    return Updater(std::move(owned), std::move(target), std::move(http));
}

// Has three outcomes: an error, success with an empty optional when there is no update, and
// success with an offer. Callers must test the outer result before the inner one.
Result<std::optional<Offer>> Updater::check(const std::string& checkUrl, const CheckParams& params) const {
    nlohmann::ordered_json body = {
        {"app_id", params.appId}, {"version", params.version}, {"user_id", params.userId}};
    auto reply = lib::http::Client(http_).send(lib::http::Request::post(checkUrl).json(body));
    if (!reply) {
        return fail(reply.error());
    }
    // 204 is the service's "nothing new" and is handled before the body is parsed, since such an
    // answer has none.
    if (reply->status == 204) {
        return std::optional<Offer>();
    }
    if (reply->status != 200) {
        return fail("update service answered {}", reply->statusText());
    }
    auto j = lib::http::parseJson(reply->body);
    if (!j || !j->is_object()) {
        return fail("update answer is not a JSON object");
    }
    Offer offer;
    // The one field an offer can't do without, because checkUpdate chooses its action by it. Its
    // value isn't checked here.
    auto initiative = field(*j, "initiative");
    if (!initiative) {
        return fail(initiative.error());
    }
    offer.initiative = *initiative;
    // The download fields matter only for an offer that is applied; apply checks them.
    offer.url = field(*j, "url").value_or("");
    offer.sha256 = field(*j, "sha256").value_or("");
    offer.signature = field(*j, "signature").value_or("");
    return std::optional<Offer>(std::move(offer));
}

Status Updater::mayReplace() const {
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0) {
        return fail(lib::errors::fromErrno("stat " + target_.string(), errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("{} is not a regular file", target_.string());
    }
    // A bare file name has an empty parent path, which access would reject, so the current
    // directory stands in for it.
    fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    // Creating the temporary file and renaming it both change directory entries, so write
    // permission on the directory is needed as well as on the program.
    if (::access(dir.c_str(), W_OK) != 0) {
        return fail(lib::errors::fromErrno("access " + dir.string(), errno));
    }
    if (::access(target_.c_str(), W_OK) != 0) {
        return fail(lib::errors::fromErrno("access " + target_.string(), errno));
    }
    return {};
}

// Reads the whole file into memory and runs both checks on that one buffer, so checksum and
// signature speak about the same bytes. The checksum comes first and the signature decides last.
Status Updater::verify(const fs::path& file, const Offer& offer) const {
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        return fail("reading the download failed");
    }
    std::string sum = sha256Hex(data);
    std::string want = offer.sha256;
    // sha256Hex writes lower-case digits, so an offer in upper case has to be folded before the
    // comparison.
    std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
    // The lengths are compared first because CRYPTO_memcmp reads sum.size() bytes from both sides
    // and would run past a shorter text.
    if (want.size() != sum.size() || CRYPTO_memcmp(want.data(), sum.data(), sum.size()) != 0) {
        return fail("checksum mismatch: want {}, got {}", offer.sha256, sum);
    }
    auto signature = lib::kube::base64Decode(offer.signature);
    if (!signature) {
        return fail("bad signature encoding");
    }
    return verifySignature(keyOf(key_), data, *signature);
}

// The first status in the result is the outcome, and the second tells whether the target is still
// there after a failure. Offers without https, a signature or a checksum are turned down before
// any file or connection is made; check leaves those fields empty when the service omits them.
ApplyResult Updater::apply(const Offer& offer) const {
    if (!offer.url.starts_with("https://")) {
        return {fail("update address is not https: {}", offer.url), {}};
    }
    if (offer.signature.empty()) {
        return {fail("the update carries no signature"), {}};
    }
    if (offer.sha256.empty()) {
        return {fail("the update carries no checksum"), {}};
    }
    auto temp = makeTemp(target_);
    if (!temp) {
        return {fail(temp.error()), {}};
    }
    auto reply = lib::http::Client(http_).download(lib::http::Request::get(offer.url).maxBody(MaxDownload),
                                                   temp->path);
    if (!reply) {
        return {fail(reply.error()), {}};
    }
    if (reply->status < 200 || reply->status > 299) {
        return {fail("download answered {}", reply->statusText()), {}};
    }
    // Must come before install, which makes no check of its own on what it renames over the
    // target.
    if (auto ok = verify(temp->path, offer); !ok) {
        return {ok, {}};
    }
    if (auto ok = install(temp->path, target_); !ok) {
        // A failed rename leaves the old program in place; only its absence needs recovering.
        Status recover = fs::exists(target_) ? Status{} : Status(fail("{} is missing", target_.string()));
        return {ok, recover};
    }
    temp->keep = true; // it is the program now
    return {};
}

void applyUpdate(client::State& state, const Updater& updater, const Offer& offer) {
    ApplyResult r = updater.apply(offer);
    // A Status is true when it holds no error, so this branch is the success case despite the
    // member's name.
    if (r.error) {
        log::Info("Update ready!");
        state.SetUpdateStatus(client::UpdateReady);
        return;
    }
    (void)log::Error("Error while updating oskal: {}", r.error.error().message());
    // Reached only after a failed update; a false recover means that the target file was gone as
    // well.
    if (!r.recover) {
        (void)log::Error("Error while recovering from failed oskal update, your binary may be missing: {}",
                         r.recover.error().message());
    }
    state.SetUpdateStatus(client::UpdateAvailable);
}

// Returns whether to keep polling: true after a failed check or when there is no update, false
// once an offer has been handled. That includes an offer that was ignored, lacked permissions or
// failed to apply.
bool checkUpdate(client::State& state, const Updater& updater, const CheckParams& params,
                 const AutoUpdateOptions& options) {
    log::Info("Checking for update");
    auto result = updater.check(lib::http::joinURL(options.serviceUrl, "/1/Updates"), params);
    if (!result) {
        (void)log::Error("Error while checking for update: {}", result.error().message());
        return true;
    }
    const std::optional<Offer>& found = *result;
    if (!found) {
        log::Info("No update available");
        return true;
    }
    const Offer& offer = *found;
    if (offer.initiative == "auto") {
        // A mayReplace function set in the options takes the place of the updater's own permission
        // check. Either one runs before the download, so missing rights cost no transfer.
        Status may = options.mayReplace ? options.mayReplace() : updater.mayReplace();
        if (!may) {
            (void)log::Error("Can't update: insufficient permissions: {}", may.error().message());
            state.SetUpdateStatus(client::UpdateAvailable);
        } else {
            applyUpdate(state, updater, offer);
        }
    } else if (offer.initiative == "manual") {
        log::Info("Server wants us to update manually");
        state.SetUpdateStatus(client::UpdateAvailable);
    } else {
        log::Info("Update available, but ignoring");
    }
    return false;
}

// Blocks its caller until an offer has been handled, stop is requested or the key is refused. The
// first check runs at once, without waiting for the interval.
void autoUpdate(client::State& state, const std::string& token, const AutoUpdateOptions& options,
                std::stop_token stop) {
    auto updater = Updater::create(options.keyPem, options.target, options.http);
    if (!updater) {
        (void)log::Error("Failed to create update with signature: {}", updater.error().message());
        return;
    }
    // The service gets the token's SHA-256 as user id, not the token itself, and the same token
    // gives the same id each time.
    CheckParams params{options.appId, options.version, sha256Hex(token)};
    while (checkUpdate(state, *updater, params, options)) {
        // A false result from the sleep ends the loop without another check, which is how a stop
        // request takes effect between checks. Failed checks wait the same interval as empty ones.
        if (!options.clock->sleepFor(std::chrono::duration_cast<lib::sync::Clock::Duration>(options.interval),
                                     stop)) {
            return;
        }
    }
}

} // namespace oskal::update
