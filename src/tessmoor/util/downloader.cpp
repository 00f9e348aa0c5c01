/*
 * Works out where a boot image is kept on disk and downloads it there when it is missing.
 * Downloading and building a file URI both parse the address with urlScheme first: a file: address
 * is used as it stands, while other schemes and plain paths are mapped by their last element to
 * one path in the cache folder. The class has no fields, so the file at that path is the only
 * record that an image is cached. GetISOFileURI does not look for the file, so a download must
 * have succeeded before its result can be opened.
 */
#include "tessmoor/util/downloader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sys/stat.h>

#include <unistd.h>

#include <iostream>

#include "constants/installation.h"
#include "lib/http/download.h"
#include "lib/log/vlog.h"
#include "lib/text/path.h"
#include "tessmoor/constants/constants.h"

namespace tessmoor::util {

namespace {

bool isHex(char c) {
    // The cast keeps bytes above 0x7f from reaching isxdigit as negative values, which would be
    // undefined behaviour.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

std::string_view lastURLElement(std::string_view url) {
    // A query stays in the result ("a.iso?x=1" is returned whole), and an address ending in a
    // slash gives an empty text.
    auto cut = url.find_last_of("/\\");
    return cut == std::string_view::npos ? url : url.substr(cut + 1);
}

lib::errors::Result<std::string> urlScheme(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        if (c < 0x20 || c == 0x7f) {
            return lib::errors::fail("parse {}: invalid control character in URL", url);
        }
        if (c == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) {
            return lib::errors::fail("parse {}: invalid URL escape", url);
        }
    }
    std::size_t i = 0;
    while (i < url.size()) {
        char c = url[i];
        bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
        bool later = std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
        // Digits, "+", "-" and "." count only after a first letter, so "1a:x" stops at 0 and is
        // refused by the first segment check below.
        if (letter || (i > 0 && later)) {
            ++i;
            continue;
        }
        break;
    }
    if (i < url.size() && url[i] == ':') {
        if (i == 0) {
            return lib::errors::fail("parse {}: missing protocol scheme", url);
        }
        std::string scheme(url.substr(0, i));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        return scheme;
    }
    // No scheme: a relative reference, whose first segment may not hold a colon.
    auto firstSegment = url.substr(0, url.find('/'));
    // A colon after the first slash is accepted: "/a:b" has an empty first segment.
    if (firstSegment.find(':') != std::string_view::npos) {
        return lib::errors::fail("parse {}: first path segment in URL cannot contain colon", url);
    }
    return std::string();
}

std::string DefaultDownloader::GetISOCacheFilepath(std::string_view isoURL) {
    return constants::MakeTmoorPath({"cache", "iso", lastURLElement(isoURL)});
}

bool DefaultDownloader::IsTessmoorISOCached(std::string_view isoURL) {
    struct stat st {};
    // Only ENOENT means not cached; another failure, such as a plain file in the middle of the
    // path, counts as cached and so starts no download.
    return ::stat(GetISOCacheFilepath(isoURL).c_str(), &st) == 0 || errno != ENOENT;
}

bool DefaultDownloader::ShouldCacheTessmoorISO(std::string_view isoURL) {
    auto scheme = urlScheme(isoURL);
    if (!scheme || *scheme == "file") {
        return false;
    }
    return !IsTessmoorISOCached(isoURL);
}

std::string DefaultDownloader::GetISOFileURI(std::string_view isoURL) {
    auto scheme = urlScheme(isoURL);
    if (!scheme || *scheme == "file") {
        return std::string(isoURL);
    }
    std::string path = GetISOCacheFilepath(isoURL);
    std::replace(path.begin(), path.end(), '\\', '/');
    return "file://" + path;
}

lib::errors::Status DefaultDownloader::CacheTessmoorISOFromURL(std::string_view isoURL) {
    return CacheTessmoorISOFromURL(isoURL, std::cout, ::isatty(STDOUT_FILENO) == 1);
}

lib::errors::Status DefaultDownloader::CacheTessmoorISOFromURL(std::string_view isoURL, std::ostream& out,
                                                               bool terminal) {
    // Without a file name the cache path would name the cache folder itself, or one above it.
    if (auto scheme = urlScheme(isoURL); scheme && *scheme != "file") {
        std::string_view name = lastURLElement(isoURL);
        // This has to come before the cache check, where stat would find the folder itself and
        // report the image as cached.
        if (name.empty() || name == "." || name == "..") {
            return lib::errors::fail("Error downloading Tessmoor ISO: the address {} names no file", isoURL);
        }
    }
    if (!ShouldCacheTessmoorISO(isoURL)) {
        lib::vlog::infof("Not caching ISO, using {}", isoURL);
        return {};
    }
    lib::http::DownloadOptions options;
    options.caFile = pelornctl::constants::caFile();
    // The comparison is on the whole text, so the same image from another address is downloaded
    // without a checksum.
    if (isoURL == constants::DefaultIsoUrl()) {
        options.checksumURL = constants::DefaultIsoShaUrl();
    }
    if (terminal) {
        options.progress = &out;
    }
    out << "Downloading Tessmoor ISO\n";
    if (auto ok = lib::http::downloadFile(std::string(isoURL), GetISOCacheFilepath(isoURL), options); !ok) {
        return lib::errors::wrapped("Error downloading Tessmoor ISO", ok.error());
    }
    return {};
}

} // namespace tessmoor::util
