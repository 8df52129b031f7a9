#pragma once

// "/api/events": one Server-Sent Events stream per browser connection, fed by the event hub.

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/types.hpp"
#include "watch/events.hpp"

namespace tarvikvx {

struct EventStreamOptions {
    // Keep-alive comments, counted from the start of the stream.
    std::chrono::milliseconds pingPeriod{std::chrono::seconds(25)};
};

// The stream settings of the running helper: a 25-second ping, shortened for tests through
// TARVIKVX_TEST_EVENTS_PING_MS (milliseconds; only values below the normal period are taken).
EventStreamOptions eventStreamOptions();

platform::http::Handler EventsHandler(std::shared_ptr<EventHub> hub, EventStreamOptions options = {});

// Removes the connection's read and write deadlines so the server's time limits do not cut the
// stream; a failure is logged and the stream goes on.
void keepStreamOpen(platform::http::ResponseWriter& w);

// Writes the text and flushes it to the client at once; the first error of the two.
platform::Status writeEventChunk(platform::http::ResponseWriter& w, std::string_view text);

// Pings, events and the end of the stream, until the queue closes, the request is cancelled or a
// write fails.
void streamEvents(platform::http::ResponseWriter& w, platform::http::Request& r, EventQueue& queue,
                  std::chrono::milliseconds pingPeriod);

} // namespace tarvikvx
