#pragma once

// The two guards every request passes before the route table: the Host check outside (a page on
// another name that resolves to 127.0.0.1 must not reach the API) and the CORS layer inside it, which
// also answers every preflight, so OPTIONS never reaches a route.

#include <string>
#include <vector>

#include "platform/http/types.hpp"

namespace tarvikvx {

// Passes only a Host of exactly "127.0.0.1:PORT" or "localhost:PORT"; anything else gets 403.
platform::http::Middleware HostMiddleware(int port);
// Sets the CORS headers for an allowed origin, answers OPTIONS with 204, refuses any other origin
// with 403.
platform::http::Middleware CORSMiddleware(std::vector<std::string> allowedOrigins);

} // namespace tarvikvx
