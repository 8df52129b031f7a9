#pragma once

// The usage report's state file "telemetry.json": the installation ID, the time of the last accepted
// report and what has been counted since.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"

namespace tarvikvx {

using TelemetryTime = std::chrono::system_clock::time_point;

struct telemetryState {
    std::string InstallID;                   // "installId": 32 lower-case hex digits
    std::optional<TelemetryTime> LastSentAt; // "lastSentAt": none is the zero time 0001-01-01T00:00:00Z
    long long SignAttempts = 0;              // "signAttempts"
    long long SignSuccesses = 0;             // "signSuccesses"
    std::vector<std::string> ErrorCodes;     // "errorCodes": oldest first; null when empty

    bool operator==(const telemetryState&) const = default;
};

platform::Status decodeJSON(const nlohmann::json& value, telemetryState& target);
std::string encodeJSON(const telemetryState& value);

// RFC 3339 in UTC with as many fraction digits as needed: "2024-05-01T10:00:00.25Z"; none is the
// zero time "0001-01-01T00:00:00Z".
std::string formatTelemetryTime(const std::optional<TelemetryTime>& t);
// Any RFC 3339 time; a time before the clock's range (the zero time among them) reads as none.
platform::Result<std::optional<TelemetryTime>> parseTelemetryTime(std::string_view text);

} // namespace tarvikvx
