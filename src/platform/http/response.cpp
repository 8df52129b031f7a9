/*
 * Shared response writers: each sets its headers, then the status, then writes the body and
 * ignores the write's result. writeErrorBody builds its JSON object and sends it through
 * writeJSON.
 */
#include "platform/http/response.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"

namespace tarvikvx::platform::http {

void writeJSON(ResponseWriter& w, int status, std::string_view document)
{
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    (void)w.write(document);
}

void writePlainError(ResponseWriter& w, int status, std::string_view text)
{
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    (void)w.write(fmt::format("{}\n", text));
}

void writeMethodNotAllowed(ResponseWriter& w) { writePlainError(w, 405, "method not allowed"); }

void writeErrorBody(ResponseWriter& w, int status, const std::map<std::string, std::string>& members)
{
    // std::map iterates in ascending key order, so members come out sorted; an empty map gives an
    // empty object.
    json::JsonWriter j;
    j.beginObject();
    for (const auto& [key, value] : members)
        j.member(key, value);
    j.endObject();
    writeJSON(w, status, j.finish());
}

} // namespace tarvikvx::platform::http
