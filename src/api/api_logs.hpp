#pragma once

// The "/api/logs" route: the ring's entries as a JSON array, oldest first.

#include <memory>
#include <string>

#include "platform/http/types.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx::smartlog {

platform::http::Handler LogsHandler(std::shared_ptr<RingBuffer> ring);

// The entries as the route writes them (with the trailing line feed).
std::string entriesJSON(const std::vector<Entry>& entries);

} // namespace tarvikvx::smartlog
