/*
 * Converts the usage report's state to and from JSON, with times as RFC 3339 text in UTC.
 * encodeJSON writes every field, turning an absent LastSentAt into the zero time and an empty
 * error list into null. decodeJSON reads the same keys back and hands the time to
 * parseTelemetryTime. That parser reads any year before 1700 as none, so the zero time written for
 * none reads back as none.
 */
#include "telemetry/telemetry_state.hpp"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/lookup.hpp"
#include "platform/json/writer.hpp"

namespace tarvikvx {

namespace {

using namespace std::chrono;

// Its year 1 is below kEarliestYear, so parseTelemetryTime turns it back into an empty optional.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Digits at text[pos, pos+n) as a number, or -1.
int digits(std::string_view text, std::size_t pos, std::size_t n)
{
    // The bound check comes first, so callers may ask for fields past the end of a short text:
    // digits("2024", 0, 4) is 2024, digits("20", 0, 4) is -1.
    if (pos + n > text.size())
        return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

} // namespace

std::string formatTelemetryTime(const std::optional<TelemetryTime>& t)
{
    if (!t)
        return std::string(kZeroTime);
    const auto ns = time_point_cast<nanoseconds>(*t);
    // floor rounds toward the earlier day even before 1970, so the time of day is never negative:
    // 1969-12-31T23:00Z is day -1 plus 23 hours.
    const auto day = floor<days>(ns);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{ns - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    // Trailing zeros are trimmed: 250000000 ns formats as "250000000" and is written as ".25".
    if (const long long frac = tod.subseconds().count(); frac != 0) {
        std::string f = fmt::format("{:09}", frac);
        while (f.back() == '0')
            f.pop_back();
        out += "." + f;
    }
    return out + "Z";
}

platform::Result<std::optional<TelemetryTime>> parseTelemetryTime(std::string_view text)
{
    const auto bad = [&] { return platform::fail("time: not RFC 3339: " + std::string(text)); };
    // Fixed positions, as in "2024-05-01T10:00:00Z". If s parses, the text is at least 19 long,
    // and the short-circuit checks all six values first, so the separator reads below stay inside
    // the text.
    const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    // A seconds value of 60 admits a leap second, which then rolls into the next minute.
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' || h > 23 || mi > 59 || s > 60)
        return bad();
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!ymd.ok())
        return bad();
    std::size_t pos = 19;
    long long fracNs = 0;
    // Digits beyond the ninth are skipped and shorter fractions are padded: ".25" reads n=2,
    // fracNs=25, then 250000000.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            if (n < 9) {
                fracNs = fracNs * 10 + (text[pos] - '0');
                ++n;
            }
            ++pos;
        }
        if (n == 0)
            return bad();
        for (; n < 9; ++n)
            fracNs *= 10;
    }
    long long offsetSeconds = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        // Both digit fields are checked before text[pos+3] is read, so a truncated offset fails
        // without reading past the end.
        const int oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
        if (oh < 0 || om < 0 || text[pos + 3] != ':')
            return bad();
        // "+02:00" gives 7200, which is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
        offsetSeconds = (text[pos] == '+' ? 1 : -1) * (oh * 3600LL + om * 60LL);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != text.size())
        return bad();

    // The clock counts nanoseconds in 64 bits (years 1678 to 2261); earlier times, the zero time
    // among them, mean "never", later ones cannot be stored.
    constexpr int kEarliestYear = 1700; // before: "never"
    constexpr int kLatestYear = 2250;   // after: cannot be stored
    // The range checks use the year as written, before the offset moves the time.
    if (y < kEarliestYear)
        return std::optional<TelemetryTime>{};
    if (y > kLatestYear)
        return bad();
    const sys_seconds secs = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - seconds(offsetSeconds);
    // If the system clock's tick is coarser than a nanosecond, the cast truncates the fraction.
    return std::optional<TelemetryTime>(
        time_point_cast<TelemetryTime::duration>(time_point_cast<nanoseconds>(secs) + nanoseconds(fracNs)));
}

platform::Status decodeJSON(const nlohmann::json& value, telemetryState& target)
{
    return platform::json::decodeObject(value, [&](const nlohmann::json& o) -> platform::Status {
        TRY(platform::json::getString(o, "installId", target.InstallID));
        std::string sent;
        TRY(platform::json::getString(o, "lastSentAt", sent));
        // An empty string leaves LastSentAt as the target already held it.
        if (!sent.empty())
            target.LastSentAt = TRY(parseTelemetryTime(sent));
        TRY(platform::json::getInt(o, "signAttempts", target.SignAttempts));
        TRY(platform::json::getInt(o, "signSuccesses", target.SignSuccesses));
        return platform::json::getStringList(o, "errorCodes", target.ErrorCodes);
    });
}

std::string encodeJSON(const telemetryState& value)
{
    platform::json::JsonWriter j;
    j.beginObject();
    j.member("installId", value.InstallID);
    j.member("lastSentAt", formatTelemetryTime(value.LastSentAt));
    j.member("signAttempts", value.SignAttempts);
    j.member("signSuccesses", value.SignSuccesses);
    j.key("errorCodes");
    if (value.ErrorCodes.empty()) {
        j.null();
    } else {
        j.beginArray();
        for (const std::string& c : value.ErrorCodes)
            j.value(c);
        j.endArray();
    }
    j.endObject();
    return j.finish(false);
}

} // namespace tarvikvx
