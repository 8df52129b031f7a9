/*
 * Parses ASN.1 UTCTime and GeneralizedTime text into a UTC instant plus the offset it was written
 * in. digits consumes fixed-width decimal fields from the front of a view and advances it. zone
 * then reads what is left after the seconds or the fraction, and it must consume all of it.
 * parseAsn1Time range-checks the clock fields and the calendar date before converting, so any
 * malformed part gives no result.
 */
#include "cmsverify/asn1_time.hpp"

#include <string_view>

namespace tarvikvx::cmsverify {

namespace {

// Reads n decimal digits; false on anything else.
bool digits(std::string_view& s, std::size_t n, int& out)
{
    // On failure the view is left as it was, since the prefix is removed only after all n digits
    // are read.
    if (s.size() < n)
        return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    s.remove_prefix(n);
    return true;
}

std::optional<int> zone(std::string_view s)
{
    if (s == "Z")
        return 0;
    // Anything but exactly "Z" or a five-character signed hhmm fails, trailing bytes included:
    // "+0300x" is refused.
    if (s.size() != 5 || (s[0] != '+' && s[0] != '-'))
        return std::nullopt;
    const int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int hh = 0;
    int mm = 0;
    if (!digits(s, 2, hh) || !digits(s, 2, mm) || hh > 23 || mm > 59)
        return std::nullopt;
    // The offset is in minutes east of UTC: "-0130" gives -90.
    return sign * (hh * 60 + mm);
}

} // namespace

std::optional<ZonedTime> parseAsn1Time(const ASN1_STRING* time)
{
    if (time == nullptr)
        return std::nullopt;
    const int type = ASN1_STRING_type(time);
    if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME)
        return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                       static_cast<std::size_t>(ASN1_STRING_length(time)));

    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (type == V_ASN1_UTCTIME) {
        if (!digits(s, 2, year))
            return std::nullopt;
        // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
    } else if (!digits(s, 4, year)) {
        return std::nullopt;
    }
    if (!digits(s, 2, month) || !digits(s, 2, day) || !digits(s, 2, hour) || !digits(s, 2, minute))
        return std::nullopt;
    if (type == V_ASN1_UTCTIME) {
        // UTCTime seconds are optional: they are read only when a digit follows the minutes, and
        // otherwise stay 0.
        if (!s.empty() && s[0] >= '0' && s[0] <= '9' && !digits(s, 2, second))
            return std::nullopt;
    } else {
        if (!digits(s, 2, second))
            return std::nullopt;
        // Fractions of a second are dropped: the answer is to the second.
        if (!s.empty() && (s[0] == '.' || s[0] == ',')) {
            s.remove_prefix(1);
            std::size_t n = 0;
            while (n < s.size() && s[n] >= '0' && s[n] <= '9')
                ++n;
            if (n == 0)
                return std::nullopt;
            s.remove_prefix(n);
        }
    }
    const std::optional<int> offset = zone(s);
    // The clock fields are range-checked here rather than in digits, so a leap second of 60 is
    // refused.
    if (!offset || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // Rejects impossible dates such as 31 April, or 29 February in a non-leap year.
    if (!ymd.ok())
        return std::nullopt;
    const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
        std::chrono::seconds(second);
    // The offset is subtracted to reach UTC: 12:00 written at +0300 becomes 09:00 UTC, and +180 is
    // kept for display.
    return ZonedTime{std::chrono::sys_seconds(local - std::chrono::minutes(*offset)), *offset};
}

} // namespace tarvikvx::cmsverify
