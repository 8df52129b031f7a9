/*
 * Formats and parses the helper's timestamp texts by splitting a time into a Civil record with
 * std::chrono calendar types and filling fixed fmt patterns. An offset is added before the split,
 * so a local or given zone is just a shifted UTC time; the local offset comes from localtime_r's
 * tm_gmtoff. Second-precision inputs go through sys_seconds, finer ones carry their nanoseconds
 * separately. parseLogBackupStamp reads back logBackupStamp's form digit by digit and checks the
 * calendar fields.
 */
#include "platform/time_format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tarvikvx::platform::timefmt {

namespace chr = std::chrono;

namespace {

// A point in time taken apart on the civil calendar, after any offset has been applied.
struct Civil {
    int year;
    // weekday uses the C encoding, 0 for Sunday, which is the order of httpDate's day table.
    unsigned month, day, weekday;
    long long hour, minute, second;
    long long nanos; // within the second
};

// Seconds carry the far dates certificates use (year 9999); nanoseconds would overflow there.
Civil civil(chr::sys_seconds t, long long nanos = 0)
{
    // floor rather than a cast, so a time before 1970 still lands on the day that contains it and
    // hh_mm_ss gets a non-negative time of day.
    const chr::sys_days day = chr::floor<chr::days>(t);
    const chr::year_month_day ymd(day);
    const chr::hh_mm_ss hms(t - day);
    return Civil{static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),
                 chr::weekday(day).c_encoding(),
                 hms.hours().count(),
                 hms.minutes().count(),
                 hms.seconds().count(),
                 nanos};
}

Civil civil(SysTime t)
{
    // Example: a time one and a half seconds past a minute gives secs at the whole second and
    // nanos 500000000.
    const chr::sys_seconds secs = chr::floor<chr::seconds>(t);
    return civil(secs, chr::duration_cast<chr::nanoseconds>(t - secs).count());
}

// The local zone's offset east of UTC in effect at t.
chr::seconds localOffset(chr::sys_seconds t)
{
    const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
    std::tm local{};
    // If the conversion fails the offset is zero, so local forms fall back to UTC.
    if (localtime_r(&secs, &local) == nullptr)
        return chr::seconds(0);
    return chr::seconds(local.tm_gmtoff);
}

// The offset is looked up at the UTC instant, then added before the calendar split.
Civil localCivil(chr::sys_seconds t) { return civil(t + localOffset(t)); }

// "+03:00", "-09:30"; whole minutes of the offset.
std::string offsetText(chr::seconds offset)
{
    // Example: -34200 s gives abs 34200, 9 hours and 30 minutes, so "-09:30"; leftover seconds are
    // dropped.
    const long long total = offset.count();
    const long long abs = total < 0 ? -total : total;
    return fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
}

std::string dateTimeToSecond(const Civil& c, char timeSeparator)
{
    return fmt::format("{:04}-{:02}-{:02}T{:02}{}{:02}{}{:02}", c.year, c.month, c.day, c.hour, timeSeparator, c.minute,
                       timeSeparator, c.second);
}

// Reads exactly n decimal digits at the front of s.
std::optional<int> digits(std::string_view& s, std::size_t n)
{
    // Fails without consuming anything when fewer than n characters remain or one of them is not a
    // digit; on success exactly n are removed.
    if (s.size() < n)
        return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
}

bool literal(std::string_view& s, char c)
{
    if (s.empty() || s.front() != c)
        return false;
    s.remove_prefix(1);
    return true;
}

} // namespace

std::string httpDate(chr::sys_seconds t)
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const Civil c = civil(t);
    // c.month is 1-based, hence the - 1 into the month table.
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[c.weekday], c.day, kMonths[c.month - 1],
                       c.year, c.hour, c.minute, c.second);
}

std::string logLineTime(SysTime t)
{
    const Civil c = civil(t);
    // Milliseconds truncate: 123999999 ns prints ".123".
    return dateTimeToSecond(c, ':') + fmt::format(".{:03}Z", c.nanos / 1'000'000);
}

std::string logBackupStamp(SysTime t)
{
    const Civil c = civil(t);
    return dateTimeToSecond(c, '-') + fmt::format(".{:03}", c.nanos / 1'000'000);
}

std::optional<SysTime> parseLogBackupStamp(std::string_view s)
{
    const auto year = digits(s, 4);
    if (!year || !literal(s, '-'))
        return std::nullopt;
    const auto month = digits(s, 2);
    if (!month || !literal(s, '-'))
        return std::nullopt;
    const auto day = digits(s, 2);
    if (!day || !literal(s, 'T'))
        return std::nullopt;
    const auto hour = digits(s, 2);
    if (!hour || !literal(s, '-'))
        return std::nullopt;
    const auto minute = digits(s, 2);
    if (!minute || !literal(s, '-'))
        return std::nullopt;
    const auto second = digits(s, 2);
    if (!second || !literal(s, '.'))
        return std::nullopt;
    const auto millis = digits(s, 3);
    // The milliseconds must end the text; any character after them rejects it.
    if (!millis || !s.empty())
        return std::nullopt;
    const chr::year_month_day ymd{chr::year(*year), chr::month(static_cast<unsigned>(*month)),
                                  chr::day(static_cast<unsigned>(*day))};
    // ymd.ok rejects dates such as February 30; a second of 60 is accepted and carries the result
    // into the next minute.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    // The fields are read as UTC, as logBackupStamp writes them from civil(t) with no offset.
    return SysTime(chr::sys_days(ymd)) + chr::hours(*hour) + chr::minutes(*minute) + chr::seconds(*second) +
        chr::milliseconds(*millis);
}

std::string logEntryTime(SysTime t, chr::seconds utcOffset)
{
    const Civil c = civil(t + utcOffset);
    std::string out = dateTimeToSecond(c, ':');
    // Example: 123456000 ns prints as "123456000" and trims to ".123456"; zero nanos print no
    // fraction at all.
    if (c.nanos != 0) {
        std::string fraction = fmt::format("{:09}", c.nanos);
        while (fraction.back() == '0')
            fraction.pop_back();
        out += '.';
        out += fraction;
    }
    // A zero offset prints "Z"; any other goes through offsetText, which drops leftover seconds.
    return out + (utcOffset == chr::seconds(0) ? std::string("Z") : offsetText(utcOffset));
}

// The offset is looked up at the whole second that contains t.
std::string logEntryTimeLocal(SysTime t) { return logEntryTime(t, localOffset(chr::floor<chr::seconds>(t))); }

std::string certificateValidity(chr::sys_seconds t) { return dateTimeToSecond(civil(t), ':') + "Z"; }

std::string inspectionTime(chr::sys_seconds utc, chr::minutes offset)
{
    // The minutes offset converts to seconds when added, so civil sees the wall time written in
    // that zone.
    const std::string local = dateTimeToSecond(civil(utc + offset), ':');
    return local + (offset == chr::minutes(0) ? std::string("Z") : offsetText(offset));
}

std::string certWarningDay(SysTime t)
{
    const Civil c = localCivil(chr::floor<chr::seconds>(t));
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string certWarningDate(chr::sys_seconds t)
{
    // Day first with dots, unlike certWarningDay's year-first form.
    const Civil c = localCivil(t);
    return fmt::format("{:02}.{:02}.{:04}", c.day, c.month, c.year);
}

} // namespace tarvikvx::platform::timefmt
