/*
 * Serves the log route. LogsHandler takes the ring's recent entries, and entriesJSON writes each
 * one with local time, level, category and user message. Technical text is added only when it is
 * not empty. A null ring gives an empty array, not an error.
 */
#include "api/api_logs.hpp"

#include "platform/http/response.hpp"
#include "platform/json/writer.hpp"
#include "platform/time_format.hpp"

namespace tarvikvx::smartlog {

std::string entriesJSON(const std::vector<Entry>& entries)
{
    platform::json::JsonWriter j;
    j.beginArray();
    for (const Entry& e : entries) {
        j.beginObject();
        j.member("time", platform::timefmt::logEntryTimeLocal(e.Time));
        j.member("level", e.Level);
        j.member("category", e.Category);
        j.member("userMessage", e.UserMessage);
        if (!e.Technical.empty())
            j.member("technical", e.Technical);
        j.endObject();
    }
    j.endArray();
    return j.finish();
}

platform::http::Handler LogsHandler(std::shared_ptr<RingBuffer> ring)
{
    return [ring = std::move(ring)](platform::http::ResponseWriter& w, platform::http::Request&) {
        const std::vector<Entry> entries = ring ? ring->Recent() : std::vector<Entry>{};
        platform::http::writeJSON(w, 200, entriesJSON(entries));
    };
}

} // namespace tarvikvx::smartlog
