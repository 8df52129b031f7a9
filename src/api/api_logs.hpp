#pragma once

// The "/api/logs" route: the ring's entries as a JSON array, oldest first.

#include <chrono>
#include <memory>
#include <string>

#include "platform/http/types.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx::smartlog {

platform::http::Handler LogsHandler(std::shared_ptr<RingBuffer> ring);

// RFC 3339 with the fraction of a second to nanoseconds, trailing zeros dropped, and the given UTC
// offset ("Z" for zero), e.g. 2024-03-01T11:15:30.123456+03:00.
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, long utcOffsetSeconds);
// The same in the local time zone in effect at t.
std::string formatRFC3339NanoLocal(std::chrono::system_clock::time_point t);

// The entries as the route writes them (with the trailing line feed).
std::string entriesJSON(const std::vector<Entry>& entries);

} // namespace tarvikvx::smartlog
