/*
 * Checks the time formatters against fixed expected strings. The first test runs a table of
 * labelled lambdas, each calling one UTC or fixed-offset formatter. The second test installs a
 * local zone per row with LocalZone and compares the local-time formatters at the same instants.
 * The third test round-trips logBackupStamp through parseLogBackupStamp and expects malformed
 * stamps to be rejected. The sample instants cover a leap day, year 9999, a time before 1970, and
 * an instant whose calendar date depends on the zone.
 */
#include "platform/time_format.hpp"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/local_zone.hpp"

namespace tarvikvx::platform::timefmt {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using testsupport::LocalZone;

// A Friday at 08:15:30 UTC, which is why the HTTP date row expects "Fri, 01 Mar 2024 08:15:30
// GMT".
constexpr sys_seconds kSample = sys_days{2024y / 3 / 1} + 8h + 15min + 30s;
// East of UTC this instant is already in year 10000, so local dates built from it can need a
// five-digit year.
constexpr sys_seconds kFarEnd = sys_days{9999y / 12 / 31} + 23h + 59min + 59s; // "no end" certificates
// Negative relative to the epoch. Subtracting 500 ms gives 1949-12-31T23:59:59.500, so the
// milliseconds count forward from the earlier whole second rather than toward zero.
constexpr sys_seconds kBefore1970 = sys_days{1950y / 1 / 1};
// 21:30 UTC on 31 March is already 1 April east of UTC and still 31 March west of it.
constexpr sys_seconds kNearMidnight = sys_days{2026y / 3 / 31} + 21h + 30min;

// Adds a sub-second part to a whole-second instant; for example, at(kSample, 123ms) is
// 08:15:30.123.
SysTime at(sys_seconds s, nanoseconds extra = 0ns) { return SysTime(s) + extra; }

// The rows pin each format. logLineTime always writes three digits and truncates, so 999'999'999
// ns gives .999. logEntryTime drops trailing zeros, omits the fraction when it is zero, and writes
// Z for a zero offset, otherwise ±hh:mm. With 21:30 UTC plus 3h the date moves to the next day.
// certificateValidity and inspectionTime write no fraction.
TEST(TimeFormat, EveryUseInUtc)
{
    // Storing each call as a std::function lets every row call a different formatter with its own
    // arguments.
    const struct {
        const char* use;
        std::function<std::string()> format;
        const char* want;
    } cases[] = {
        {"HTTP Date", [] { return httpDate(kSample); }, "Fri, 01 Mar 2024 08:15:30 GMT"},
        {"HTTP Date, RFC 9110 example", [] { return httpDate(sys_days{1994y / 11 / 6} + 8h + 49min + 37s); },
         "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"HTTP Date, leap day", [] { return httpDate(sys_days{2024y / 2 / 29}); }, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {"HTTP Date, December", [] { return httpDate(sys_days{2023y / 12 / 31} + 23h + 59min + 59s); },
         "Sun, 31 Dec 2023 23:59:59 GMT"},

        {"log line", [] { return logLineTime(at(kSample, 123ms)); }, "2024-03-01T08:15:30.123Z"},
        {"log line, zero milliseconds kept", [] { return logLineTime(at(kSample)); }, "2024-03-01T08:15:30.000Z"},
        {"log line, truncated not rounded", [] { return logLineTime(at(kSample, 999'999'999ns)); },
         "2024-03-01T08:15:30.999Z"},
        {"log line, before 1970", [] { return logLineTime(at(kBefore1970, -500ms)); }, "1949-12-31T23:59:59.500Z"},

        {"log backup name", [] { return logBackupStamp(at(kSample, 123ms)); }, "2024-03-01T08-15-30.123"},
        {"log backup name, midnight", [] { return logBackupStamp(at(sys_days{2024y / 12 / 31})); },
         "2024-12-31T00-00-00.000"},

        {"log entry, UTC", [] { return logEntryTime(at(kSample), 0s); }, "2024-03-01T08:15:30Z"},
        {"log entry, fraction trimmed", [] { return logEntryTime(at(kSample, 123'456'000ns), 3h); },
         "2024-03-01T11:15:30.123456+03:00"},
        {"log entry, one tenth", [] { return logEntryTime(at(kSample, 100ms), 0s); }, "2024-03-01T08:15:30.1Z"},
        {"log entry, west, half hour", [] { return logEntryTime(at(kSample, 1ns), -(5h + 30min)); },
         "2024-03-01T02:45:30.000000001-05:30"},
        {"log entry, all nine digits", [] { return logEntryTime(at(kSample, 999'999'999ns), 1h); },
         "2024-03-01T09:15:30.999999999+01:00"},
        {"log entry, offset crosses the day", [] { return logEntryTime(at(kNearMidnight), 3h); },
         "2026-04-01T00:30:00+03:00"},

        {"certificate validity", [] { return certificateValidity(kSample); }, "2024-03-01T08:15:30Z"},
        {"certificate validity, year 9999", [] { return certificateValidity(kFarEnd); }, "9999-12-31T23:59:59Z"},
        {"certificate validity, 1950", [] { return certificateValidity(kBefore1970); }, "1950-01-01T00:00:00Z"},

        {"inspection, UTC", [] { return inspectionTime(kSample, 0min); }, "2024-03-01T08:15:30Z"},
        {"inspection, east", [] { return inspectionTime(kSample, 3h); }, "2024-03-01T11:15:30+03:00"},
        {"inspection, west", [] { return inspectionTime(kSample, -(5h + 30min)); }, "2024-03-01T02:45:30-05:30"},
        {"inspection, year 9999", [] { return inspectionTime(kFarEnd, 0min); }, "9999-12-31T23:59:59Z"},
    };
    // EXPECT rather than ASSERT, so every row is checked; the label names the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(c.format(), c.want) << c.use;
}

// The zones are POSIX TZ strings, where the sign is inverted: "TRT-3" is three hours east of UTC,
// so its row expects +03:00.
TEST(TimeFormat, LocalZoneUses)
{
    const struct {
        const char* zone;
        const char* day;     // certWarningDay at kNearMidnight
        const char* date;    // certWarningDate at kNearMidnight
        const char* entry;   // logEntryTimeLocal at kNearMidnight + 5 ms
        // At 9999-12-31 23:59:59 UTC, the zones east of UTC are already on 01.01.10000, while UTC
        // and the west stay on 31.12.9999.
        const char* farDate; // certWarningDate at the year-9999 end
    } cases[] = {
        {"UTC0", "2026-03-31", "31.03.2026", "2026-03-31T21:30:00.005Z", "31.12.9999"},
        {"TRT-3", "2026-04-01", "01.04.2026", "2026-04-01T00:30:00.005+03:00", "01.01.10000"},
        {"EST5", "2026-03-31", "31.03.2026", "2026-03-31T16:30:00.005-05:00", "31.12.9999"},
        {"IST-5:30", "2026-04-01", "01.04.2026", "2026-04-01T03:00:00.005+05:30", "01.01.10000"},
    };
    for (const auto& c : cases) {
        // All four checks in the loop body run while this row's zone object is alive.
        const LocalZone zone(c.zone);
        EXPECT_EQ(certWarningDay(at(kNearMidnight)), c.day) << c.zone;
        EXPECT_EQ(certWarningDate(kNearMidnight), c.date) << c.zone;
        // The extra 5 ms shows that the local entry time trims its fraction to ".005".
        EXPECT_EQ(logEntryTimeLocal(at(kNearMidnight, 5ms)), c.entry) << c.zone;
        EXPECT_EQ(certWarningDate(kFarEnd), c.farDate) << c.zone;
    }
}

TEST(TimeFormat, LogBackupStampsReadBack)
{
    // The last instant is the final millisecond of a leap day; parsing must give back the exact
    // time, milliseconds included.
    for (const SysTime t :
         {at(kSample, 123ms), at(sys_days{2024y / 12 / 31}), at(sys_days{2024y / 2 / 29} + 23h + 59min + 59s, 999ms)})
        EXPECT_EQ(parseLogBackupStamp(logBackupStamp(t)), t) << logBackupStamp(t);

    // Each string must yield nullopt. The list covers empty input, colons in the time, two or four
    // fraction digits, a space separator, a one-digit month, 30 February, month 13, hour 24,
    // minute 60, a signed year and a trailing non-digit.
    for (const char* other :
         {"", "2024-03-01T08:15:30.123", "2024-03-01T08-15-30.12", "2024-03-01T08-15-30.1234",
          "2024-03-01 08-15-30.123", "2024-3-01T08-15-30.123", "2024-02-30T08-15-30.123", "2024-13-01T08-15-30.123",
          "2024-03-01T24-00-00.000", "2024-03-01T08-60-00.000", "+024-03-01T08-15-30.123", "2024-03-01T08-15-30.12x"})
        EXPECT_EQ(parseLogBackupStamp(other), std::nullopt) << other;
}

} // namespace
} // namespace tarvikvx::platform::timefmt
