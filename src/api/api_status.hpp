#pragma once

// "/api/health" (the helper answers, and its version) and "/api/status" (the snapshot the menu shows
// too, from a ui::StatusProvider).

#include <memory>

#include "platform/http/types.hpp"
#include "ui/status.hpp"

namespace tarvikvx {

// Any method; takes no lock and calls no driver.
void HealthHandler(platform::http::ResponseWriter& w, platform::http::Request& r);
// provider null: 503 "no status provider".
platform::http::Handler StatusHandler(std::shared_ptr<ui::StatusProvider> provider);

} // namespace tarvikvx
