#pragma once

// Every text form of a point in time that the helper writes, one function per use, so that a format
// is changed in one place and two uses never drift apart. Calendar arithmetic is std::chrono's; the
// local zone is the C library's (TZ), as the rest of the process sees it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvikvx::platform::timefmt {

using SysTime = std::chrono::system_clock::time_point;

// The HTTP "Date" header (IMF-fixdate): "Fri, 01 Mar 2024 08:15:30 GMT".
std::string httpDate(std::chrono::sys_seconds t);

// The time at the start of a log file line, UTC to the millisecond: "2024-03-01T08:15:30.123Z".
std::string logLineTime(SysTime t);

// The time in a rotated log file's name, UTC to the millisecond without colons:
// "2024-03-01T08-15-30.123"; and its reading, none for any other text.
std::string logBackupStamp(SysTime t);
std::optional<SysTime> parseLogBackupStamp(std::string_view stamp);

// The "time" of a "/api/logs" entry: RFC 3339 with the fraction of a second to nanoseconds
// (trailing zeros dropped) and the given offset east of UTC ("Z" for zero):
// "2024-03-01T11:15:30.123456+03:00". The second form uses the local zone's offset in effect at t.
std::string logEntryTime(SysTime t, std::chrono::seconds utcOffset);
std::string logEntryTimeLocal(SysTime t);

// A certificate's validity bounds in card answers and card events, UTC to the second:
// "2024-03-01T09:30:00Z".
std::string certificateValidity(std::chrono::sys_seconds t);

// Times in a signature inspection (signing time, validity), RFC 3339 to the second in the offset the
// time was written in: "2024-05-01T13:00:00+03:00", or "...Z" for a zero offset.
std::string inspectionTime(std::chrono::sys_seconds utc, std::chrono::minutes offset);

// The local calendar day of a certificate warning record: "2026-06-15".
std::string certWarningDay(SysTime t);

// The local date of a certificate's end in the warning's message: "01.04.2026".
std::string certWarningDate(std::chrono::sys_seconds t);

} // namespace tarvikvx::platform::timefmt
