// The notice that a newer release of the local-cluster tool is out: the public release list is fetched
// when the settings allow a check, its first entry compared with the tool's own version, and the notice
// printed with a download link. After a notice, no check until the reminder period has passed.
#pragma once

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/semver/semver.h"

namespace tessmoor::notify {

using lib::errors::Result;
using lib::errors::Status;
using TimePoint = std::chrono::system_clock::time_point;

struct Release {
    std::string Name;
    std::map<std::string, std::string> Checksums;
};
using Releases = std::vector<Release>;

// PELORNCTL_STORAGE_URL + "/tessmoor/releases.json".
std::string releasesURL();
// PELORNCTL_CODEHOST_URL + "/pelorn/tessmoor/releases/tag/v".
std::string releasePagePrefix();
// The last-check file in the settings folder.
std::string lastUpdateCheckFilePath();

void MaybePrintUpdateTextFromGithub(std::ostream& output);
void MaybePrintUpdateText(std::ostream& output, const std::string& url, const std::string& lastUpdatePath);

bool shouldCheckURLVersion(const std::string& filePath);
Result<Releases> GetAllVersionsFromURL(const std::string& url);
Result<lib::semver::Version> getLatestVersionFromURL(const std::string& url);
Status getJson(const std::string& url, Releases& releases);
Status writeTimeToFile(const std::string& path, TimePoint t);
// The time in the file, or the zero time (never) when there is none.
TimePoint getTimeFromFileIfExists(const std::string& path);

// "Mon, 02 Jan 2006 15:04:05 UTC" in UTC, with English names whatever the locale.
std::string formatRFC1123(TimePoint t);
// The reverse; the zone abbreviation is read as UTC.
Result<TimePoint> parseRFC1123(std::string_view text);

} // namespace tessmoor::notify
