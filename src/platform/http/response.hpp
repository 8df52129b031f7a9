#pragma once

// The response conventions every handler shares.

#include <map>
#include <string>
#include <string_view>

#include "platform/http/types.hpp"

namespace tarvikvx::platform::http {

// Status, "Content-Type: application/json" and the encoded document (which ends in a line feed).
void writeJSON(ResponseWriter& w, int status, std::string_view document);
// Status, "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff" and text + LF.
void writePlainError(ResponseWriter& w, int status, std::string_view text);
// 405 "method not allowed".
void writeMethodNotAllowed(ResponseWriter& w);
// A JSON object of text members in ascending key order, e.g. {"code":…,"message":…,"pinStatus":…}.
void writeErrorBody(ResponseWriter& w, int status, const std::map<std::string, std::string>& members);

} // namespace tarvikvx::platform::http
