/*
 * Builds the handlers for "/api/health" and "/api/status". Health answers with a fixed JSON body.
 * Status serializes the provider's current snapshot on each request.
 */
#include "api/api_status.hpp"

#include <string>
#include <utility>

#include "core/version.hpp"
#include "platform/http/response.hpp"
#include "platform/json/writer.hpp"

namespace tarvikvx {

namespace http = platform::http;

http::Handler StatusHandler(std::shared_ptr<ui::StatusProvider> provider)
{
    return [provider = std::move(provider)](http::ResponseWriter& w, http::Request&) {
        if (!provider) {
            http::writePlainError(w, 503, "no status provider");
            return;
        }
        http::writeJSON(w, 200, ui::statusJSON(provider->Snapshot()));
    };
}

void HealthHandler(http::ResponseWriter& w, http::Request&)
{
    // The body is built once, on the first request, and reused for every later one. The
    // function-local static makes that first build run only once, even with concurrent requests.
    static const std::string body = [] {
        platform::json::JsonWriter j;
        j.beginObject().member("status", "ok").member("version", kVersion).endObject();
        return j.finish();
    }();
    http::writeJSON(w, 200, body);
}

} // namespace tarvikvx
