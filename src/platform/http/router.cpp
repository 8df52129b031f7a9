#include "platform/http/response.hpp"
#include "platform/http/server.hpp"

namespace tarvikvx::platform::http {

void Router::handle(std::string path, Handler h) { exact_.insert_or_assign(std::move(path), std::move(h)); }

void Router::handlePrefix(std::string prefix, Handler h) { prefixes_.insert_or_assign(std::move(prefix), std::move(h)); }

void Router::serve(ResponseWriter& w, Request& r) const
{
    if (const auto it = exact_.find(r.path); it != exact_.end()) {
        it->second(w, r);
        return;
    }
    const Handler* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [prefix, handler] : prefixes_) {
        if (r.path.starts_with(prefix) && (best == nullptr || prefix.size() > bestLength)) {
            best = &handler;
            bestLength = prefix.size();
        }
    }
    if (best != nullptr) {
        (*best)(w, r);
        return;
    }
    writePlainError(w, 404, "404 page not found");
}

Handler Router::asHandler() const
{
    return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

} // namespace tarvikvx::platform::http
