// The cache of the VM's boot image under the settings folder: one file per image, named after the last
// element of its address, present only after a complete, checked download.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tessmoor::util {

class ISODownloader {
public:
    virtual ~ISODownloader() = default;
    virtual lib::errors::Status CacheTessmoorISOFromURL(std::string_view isoURL) = 0;
    virtual std::string GetISOFileURI(std::string_view isoURL) = 0;
};

class DefaultDownloader : public ISODownloader {
public:
    // Downloads the image into the cache unless it is a file: address or cached already; only the default
    // image is checked against its published SHA-256. An address whose last element names no file is
    // refused. OUT receives the notice, and the progress bar when it is a terminal.
    lib::errors::Status CacheTessmoorISOFromURL(std::string_view isoURL) override;
    lib::errors::Status CacheTessmoorISOFromURL(std::string_view isoURL, std::ostream& out, bool terminal);
    // "file://" and the cache path with forward slashes; a file: or unparsable address unchanged.
    std::string GetISOFileURI(std::string_view isoURL) override;

    bool ShouldCacheTessmoorISO(std::string_view isoURL);
    std::string GetISOCacheFilepath(std::string_view isoURL);
    bool IsTessmoorISOCached(std::string_view isoURL);
};

// The text after the last forward slash or backslash of URL.
std::string_view lastURLElement(std::string_view url);

// The scheme of URL in lower case ("" for a plain path), or an error when URL does not parse as an
// address: control characters, a bad percent escape, or a colon before any scheme.
lib::errors::Result<std::string> urlScheme(std::string_view url);

} // namespace tessmoor::util
