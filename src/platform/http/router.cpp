/*
 * Dispatches requests by path: an exact match wins, then the longest registered prefix the path
 * starts with, else a plain 404. A matched route answers 405 when its method list is non-empty and
 * lacks the request's method. Registering a path or prefix again replaces its route.
 */
#include <algorithm>

#include "platform/http/response.hpp"
#include "platform/http/server.hpp"

namespace tarvikvx::platform::http {

Router::Route Router::route(Methods methods, Handler h)
{
    return Route{std::vector<std::string>(methods.begin(), methods.end()), std::move(h)};
}

void Router::Route::serve(ResponseWriter& w, Request& r) const
{
    // An empty method list accepts any method.
    if (!methods.empty() && std::find(methods.begin(), methods.end(), r.method) == methods.end()) {
        writeMethodNotAllowed(w);
        return;
    }
    handler(w, r);
}

void Router::handle(std::string path, Methods methods, Handler h)
{
    exact_.insert_or_assign(std::move(path), route(methods, std::move(h)));
}

void Router::handlePrefix(std::string prefix, Methods methods, Handler h)
{
    prefixes_.insert_or_assign(std::move(prefix), route(methods, std::move(h)));
}

void Router::serve(ResponseWriter& w, Request& r) const
{
    if (const auto it = exact_.find(r.path); it != exact_.end()) {
        it->second.serve(w, r);
        return;
    }
    const Route* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [prefix, route] : prefixes_) {
        // For "/api/cards/1", both "/api/" and "/api/cards/" match, and the longer one (11
        // characters) wins.
        if (r.path.starts_with(prefix) && (best == nullptr || prefix.size() > bestLength)) {
            best = &route;
            bestLength = prefix.size();
        }
    }
    if (best != nullptr) {
        best->serve(w, r);
        return;
    }
    writePlainError(w, 404, "404 page not found");
}

Handler Router::asHandler() const
{
    // Captures this, so the router must outlive the handler.
    return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

} // namespace tarvikvx::platform::http
