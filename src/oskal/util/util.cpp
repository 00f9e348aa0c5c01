/*
 * Keeps one random generator for the whole process and builds ids and crash texts. RandId draws
 * its digits through Uint32, so the same seed gives the same ids as long as no other thread draws
 * in between; RandomSeed supplies a seed that differs from run to run. The crash text joins the
 * failure's message with the calling thread's stack.
 */
#include "oskal/util/util.h"

#include <cstring>
#include <random>

#include <execinfo.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "oskal/log/log.h"

namespace oskal::util {

namespace {

struct Generator {
    std::mutex mutex;
    // Until Seed is called, each process draws the same sequence.
    std::mt19937 engine{1};
};

Generator& generator() {
    static Generator* g = new Generator; // used by threads until the process ends
    return *g;
}

constexpr std::string_view issueTracker = "https://github.com/pelorn/pelornctl/issues";

} // namespace

lib::errors::Result<std::int64_t> RandomSeed() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return lib::errors::fail("crypto/rand: failed to read random data");
    }
    std::uint64_t v = 0;
    // The last byte goes in first and ends highest: bytes 02 01 00 ... give 0x0102, or 258.
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | bytes[i];
    }
    return static_cast<std::int64_t>(v);
}

void Seed(std::int64_t seed) {
    auto& g = generator();
    std::lock_guard lock(g.mutex);
    // The engine keeps 32 bits of seed, so the high half is folded into the low one: 0x100000002
    // seeds with 3, and 42 stays 42. Shifting as unsigned brings in zeros for a negative seed.
    g.engine.seed(static_cast<std::mt19937::result_type>(static_cast<std::uint64_t>(seed) ^
                                                         (static_cast<std::uint64_t>(seed) >> 32)));
}

std::uint32_t Uint32() {
    auto& g = generator();
    std::lock_guard lock(g.mutex);
    return static_cast<std::uint32_t>(g.engine());
}

std::string RandId(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    std::uint32_t current = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 4 == 0) {
            current = Uint32();
        }
        // Takes the lowest byte first: 0x11223344 gives "44332211".
        const auto byte = static_cast<unsigned>((current >> (8 * (i % 4))) & 0xffu);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xfu]);
    }
    return out;
}

std::string stackTrace(std::size_t limit) {
    void* frames[512];
    const int count = ::backtrace(frames, 512);
    char** names = ::backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count && out.size() < limit; ++i) {
        out += names != nullptr ? names[i] : "?";
        out += '\n';
    }
    std::free(names); // NOLINT: backtrace_symbols allocates with malloc
    if (out.size() > limit) {
        out.resize(limit);
    }
    return out;
}

std::string MakePanicTrace(std::string_view what) {
    return fmt::format("panic: {}\n\n{}\n\nOh noes! oskal crashed!\n\nPlease submit the stack trace and any "
                       "relevant information to:\n{}",
                       what, stackTrace(4096), issueTracker);
}

std::string currentExceptionText() {
    try {
        // Rethrows the exception being handled to learn its type. With none, the process would be
        // terminated, so call this only inside a catch block.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void logEscaped(std::string_view where, std::string_view what) {
    (void)log::Error("{} ended on an escaped failure: {}", where, what);
}

} // namespace oskal::util
