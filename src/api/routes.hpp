#pragma once

// The helper's one route table: every route, the methods it answers and the handler over its part.
// The router answers a route asked with another method (405 "method not allowed"), so handlers do
// not look at the method; OPTIONS never gets here, the CORS guard answers it.
//
// Adding a route: a handler file api/api_<name>.* whose handler decodes the request, calls its
// domain function and writes the answer; one line in registerRoutes naming path, methods and
// handler; the part it needs, if new, in RouteParts.

#include <memory>

#include "api/api_events.hpp"
#include "api/sign_recorder.hpp"
#include "card/reader_aggregator.hpp"
#include "handoff/local_import.hpp"
#include "platform/http/server.hpp"
#include "smartlog/logger.hpp"
#include "ui/status.hpp"
#include "watch/events.hpp"

namespace tarvikvx {

// What the routes are built over; every part must be set.
struct RouteParts {
    std::shared_ptr<ReaderAggregator> cards;
    SignRecorder recordSigns; // may be empty: nothing recorded
    std::shared_ptr<EventHub> events;
    EventStreamOptions eventOptions;
    std::shared_ptr<handoff::LocalImportStore> imports;
    std::shared_ptr<ui::StatusProvider> status; // null: "/api/status" answers 503
    std::shared_ptr<smartlog::RingBuffer> logs;
};

void registerRoutes(platform::http::Router& routes, const RouteParts& parts);

} // namespace tarvikvx
