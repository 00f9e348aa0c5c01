/*
 * Decides whether a user should hear about a newer release, and prints the notice if so. The
 * settings and the time in the last-check file come first, so a run that isn't due makes no
 * request. Otherwise the release list is fetched and decoded, and its first entry is compared with
 * the local version. The time is written back only when a notice is printed, so the waiting period
 * runs from the last notice, not from the last fetch. Failures on the way are logged and go no
 * further.
 */
#include "tessmoor/notify/notify.h"

#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "constants/installation.h"
#include "lib/files/read.h"
#include "lib/files/replace.h"
#include "lib/http/client.h"
#include "lib/log/vlog.h"
#include "lib/registry/registry.h"
#include "lib/text/strings.h"
#include "tessmoor/constants/constants.h"
#include "tessmoor/version/version.h"

namespace tessmoor::notify {

using lib::errors::fail;
using lib::errors::wrapped;

namespace {

// The order is fixed by the code that indexes these tables: Sunday is 0, as in the calendar
// library's encoding, and a month sits at its number minus one.
constexpr std::array<std::string_view, 7> weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The field's value, its key matched without regard to case.
const nlohmann::json* field(const nlohmann::json& object, std::string_view name) {
    // Keys are visited in sorted order, where capitals come before small letters, so if both
    // "NAME" and "name" are present, "NAME" wins. The result points into the object and is valid
    // only while the object lives.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (lib::text::lower(it.key()) == lib::text::lower(name)) {
            return &*it;
        }
    }
    return nullptr;
}

Status decodeReleases(const nlohmann::ordered_json& doc, Releases& releases) {
    if (!doc.is_array()) {
        return fail("json: cannot unmarshal {} into a list of releases", doc.type_name());
    }
    // Entries are gathered in a separate list and handed over at the end, so a bad entry halfway
    // leaves the caller's list as it was.
    Releases out;
    for (const auto& entry : doc) {
        if (!entry.is_object()) {
            return fail("json: cannot unmarshal {} into a release", entry.type_name());
        }
        Release r;
        // The document keeps its keys in file order, a different JSON type from the one field()
        // accepts, hence the converted copy.
        nlohmann::json plain = entry;
        // A missing or null name is accepted and leaves the name empty; a value of another type
        // fails the whole list. Checksums follow the same rule.
        if (const auto* name = field(plain, "Name"); name != nullptr && !name->is_null()) {
            if (!name->is_string()) {
                return fail("json: cannot unmarshal {} into the release field Name", name->type_name());
            }
            r.Name = name->get<std::string>();
        }
        if (const auto* sums = field(plain, "Checksums"); sums != nullptr && !sums->is_null()) {
            if (!sums->is_object()) {
                return fail("json: cannot unmarshal {} into the release field Checksums", sums->type_name());
            }
            for (auto it = sums->begin(); it != sums->end(); ++it) {
                if (!it->is_string()) {
                    return fail("json: cannot unmarshal {} into a checksum", it->type_name());
                }
                r.Checksums[it.key()] = it->get<std::string>();
            }
        }
        out.push_back(std::move(r));
    }
    releases = std::move(out);
    return {};
}

// The text must have exactly the given width and be used up by the number: with two digits, "05"
// gives 5, while "5" and "5 " are refused.
bool readNumber(std::string_view text, std::size_t digits, int& out) {
    if (text.size() != digits) {
        return false;
    }
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

template <std::size_t N>
int indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

std::string releasesURL() {
    return pelornctl::constants::installationSetting("PELORNCTL_STORAGE_URL") + "/tessmoor/releases.json";
}

// The prefix ends in "v", so callers append the bare version number.
std::string releasePagePrefix() {
    return pelornctl::constants::codeHostURL() + "/pelorn/tessmoor/releases/tag/v";
}

std::string lastUpdateCheckFilePath() {
    return constants::MakeTmoorPath({"last_update_check"});
}

std::string formatRFC1123(TimePoint t) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
    // before the epoch becomes 31 December 1969, 23:59:59.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{floor<seconds>(t - day)};
    weekday wd{day};
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} UTC", weekdays[wd.c_encoding()],
                       static_cast<unsigned>(ymd.day()), months[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

Result<TimePoint> parseRFC1123(std::string_view text) {
    using namespace std::chrono;
    // "Mon, 02 Jan 2006 15:04:05 UTC"
    auto bad = [&] { return fail("parsing time \"{}\" as an RFC 1123 time", text); };
    // The layout has fixed columns: day at 5, month at 8, year at 12, time at 17 and zone at 26,
    // so 29 characters is the least with a three-letter zone. The length is tested first because
    // the later tests index into the text.
    if (text.size() < 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ') {
        return bad();
    }
    int d = 0, y = 0, h = 0, mi = 0, s = 0;
    int mon = indexOf(months, text.substr(8, 3));
    // The weekday only has to be a known name; it is not compared with the date.
    if (indexOf(weekdays, text.substr(0, 3)) < 0 || mon < 0 || !readNumber(text.substr(5, 2), 2, d) ||
        !readNumber(text.substr(12, 4), 4, y) || !readNumber(text.substr(17, 2), 2, h) ||
        !readNumber(text.substr(20, 2), 2, mi) || !readNumber(text.substr(23, 2), 2, s)) {
        return bad();
    }
    std::string_view zone = text.substr(26);
    // Only capital letters may follow, so even a trailing newline makes the text invalid.
    for (char c : zone) {
        if (!std::isupper(static_cast<unsigned char>(c))) {
            return bad();
        }
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mon + 1)}, day{static_cast<unsigned>(d)}};
    // Catches dates that are well formed but don't exist, such as 30 February, and refuses a leap
    // second written as 60.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) {
        return bad();
    }
    return TimePoint(sys_days(ymd) + hours(h) + minutes(mi) + seconds(s));
}

Status writeTimeToFile(const std::string& path, TimePoint t) {
    // The format has whole seconds, so any fraction of the time is lost on the way to the file.
    return lib::files::replaceFile(path, formatRFC1123(t), 0644);
}

TimePoint getTimeFromFileIfExists(const std::string& path) {
    auto text = lib::files::readFile(path);
    if (!text) {
        return {};
    }
    auto t = parseRFC1123(*text);
    // Unreadable content counts the same as a missing file: the zero time, which makes a check
    // due.
    return t ? *t : TimePoint{};
}

bool shouldCheckURLVersion(const std::string& filePath) {
    auto& settings = lib::registry::global();
    // Tested first, so a user who turned notices off causes neither a file read nor a request.
    if (!settings.getBool("WantUpdateNotification")) {
        return false;
    }
    TimePoint last = getTimeFromFileIfExists(filePath);
    double hours =
        std::chrono::duration<double, std::ratio<3600>>(std::chrono::system_clock::now() - last).count();
    // With a period of 24, a notice 10 hours ago blocks the check, while one 24 or more hours ago
    // allows it. The zero time lies hundreds of thousands of hours back and so passes any ordinary
    // period. A time in the future gives negative hours, which blocks the check under any period
    // of zero or more.
    return !(settings.getFloat("ReminderWaitPeriodInHours") > hours);
}

Status getJson(const std::string& url, Releases& releases) {
    lib::http::Client client({.caFile = pelornctl::constants::caFile()});
    auto response = client.send(lib::http::Request::get(url));
    if (!response) {
        return wrapped("Error getting tessmoor version url via http", response.error());
    }
    auto doc = lib::http::parseJson(response->body);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    return decodeReleases(*doc, releases);
}

Result<Releases> GetAllVersionsFromURL(const std::string& url) {
    lib::vlog::info("Checking for updates...");
    Releases releases;
    if (auto ok = getJson(url, releases); !ok) {
        return wrapped("Error getting json from tessmoor version url", ok.error());
    }
    // An empty list is an error here, which lets getLatestVersionFromURL take the first entry
    // without testing for one.
    if (releases.empty()) {
        return fail("There were no json releases at the url specified: {}", url);
    }
    return releases;
}

Result<lib::semver::Version> getLatestVersionFromURL(const std::string& url) {
    auto releases = GetAllVersionsFromURL(url);
    if (!releases) {
        return std::unexpected(releases.error());
    }
    // The first entry counts as the latest; the others are not compared. The view points into the
    // release list, which stays alive until parsing is done.
    std::string_view name = releases->front().Name;
    // Release names may carry a leading "v" that is not part of the version: "v1.2.3" is parsed as
    // "1.2.3".
    if (name.starts_with('v')) {
        name.remove_prefix(1);
    }
    return lib::semver::Parse(name);
}

void MaybePrintUpdateText(std::ostream& output, const std::string& url, const std::string& lastUpdatePath) {
    if (!shouldCheckURLVersion(lastUpdatePath)) {
        return;
    }
    auto latest = getLatestVersionFromURL(url);
    if (!latest) {
        // The error goes to the log, not to the output or the caller, so a failed check doesn't
        // disturb the command being run.
        lib::vlog::error(latest.error().message());
        return;
    }
    auto local = version::GetSemverVersion();
    if (!local) {
        lib::vlog::error(local.error().message());
        return;
    }
    // An equal or older release ends here without writing the time, so the next run fetches the
    // list again.
    if (!(*local < *latest)) {
        return;
    }
    // A last-check file that cannot be written only means the next run checks again.
    (void)writeTimeToFile(lastUpdatePath, std::chrono::system_clock::now());
    const std::string v = latest->str();
    // The "v" shown in brackets is added here, while the one in the link comes from the prefix:
    // 1.2.3 gives "(v1.2.3)" and a link ending in "/tag/v1.2.3".
    output << fmt::format(
        "There is a newer version of tessmoor available ({}{}).  Download it here:\n{}{}\n\n"
        "To disable this notification, run the following:\n"
        "tessmoor config set WantUpdateNotification false\n",
        "v", v, releasePagePrefix(), v);
}

void MaybePrintUpdateTextFromGithub(std::ostream& output) {
    // Supplies the real list address and last-check file; MaybePrintUpdateText takes both as
    // arguments, so it can run against others.
    MaybePrintUpdateText(output, releasesURL(), lastUpdateCheckFilePath());
}

} // namespace tessmoor::notify
