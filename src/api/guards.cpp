/*
 * Builds two middlewares. The Host check compares the Host header against two exact strings fixed
 * when it is built. The CORS layer matches Origin against an allow-list, sets the headers, answers
 * preflights and refuses other origins. Both refuse with a bare 403.
 */
#include "api/guards.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarvikvx {

namespace http = platform::http;

namespace {

void refuse(http::ResponseWriter& w) { w.writeHeader(403); }

} // namespace

http::Middleware HostMiddleware(int port)
{
    return [port](http::Handler next) -> http::Handler {
        const std::string byAddress = fmt::format("127.0.0.1:{}", port);
        const std::string byName = fmt::format("localhost:{}", port);
        return [next = std::move(next), byAddress, byName](http::ResponseWriter& w, http::Request& r) {
            // Byte-for-byte: a page on another name that resolves to 127.0.0.1 (DNS rebinding) must
            // not reach the API.
            if (r.host != byAddress && r.host != byName) {
                refuse(w);
                return;
            }
            next(w, r);
        };
    };
}

http::Middleware CORSMiddleware(std::vector<std::string> allowedOrigins)
{
    return [allowed = std::move(allowedOrigins)](http::Handler next) -> http::Handler {
        return [next = std::move(next), allowed](http::ResponseWriter& w, http::Request& r) {
            const std::string_view origin = r.headers.get("Origin");
            bool isAllowed = false;
            // A request without an Origin header gets no CORS headers but still passes through to
            // the route.
            if (!origin.empty()) {
                for (const std::string& a : allowed) {
                    if (a == origin) {
                        isAllowed = true;
                        break;
                    }
                }
            }
            if (isAllowed) {
                w.header().set("Access-Control-Allow-Origin", origin);
                w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
                w.header().set("Access-Control-Allow-Headers", "Content-Type, Authorization");
                w.header().set("Vary", "Origin");
            }
            // Every OPTIONS request gets 204 before the origin check, even from a disallowed
            // origin. Such a reply simply lacks the allow headers, so the browser blocks the real
            // request.
            if (r.method == "OPTIONS") {
                w.writeHeader(204);
                return;
            }
            if (!origin.empty() && !isAllowed) {
                refuse(w);
                return;
            }
            next(w, r);
        };
    };
}

} // namespace tarvikvx
