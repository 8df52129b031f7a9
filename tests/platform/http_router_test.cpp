#include <gtest/gtest.h>

#include "support/http_recorder.hpp"
#include "platform/http/server.hpp"

namespace tarvikvx::platform::http {
namespace {

TEST(HttpRouter, ExactPathsPrefixesAndNotFound)
{
    Router router;
    auto named = [](std::string name) {
        return [name](ResponseWriter& w, Request& r) { (void)w.write(name + " " + r.path); };
    };
    router.handle("/api/local-import", named("deposit"));
    router.handlePrefix("/api/local-import/", named("file"));
    router.handlePrefix("/api/", named("api"));
    router.handle("/api/health", named("health"));

    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/api/health", 200, "health /api/health"},
        {"/api/health?x=1", 200, "health /api/health"},
        {"/api/local-import", 200, "deposit /api/local-import"},
        {"/api/local-import/abc123", 200, "file /api/local-import/abc123"},
        {"/api/local-import/", 200, "file /api/local-import/"},
        {"/api/other", 200, "api /api/other"},
        {"/api/health/", 200, "api /api/health/"},
        {"/API/health", 404, "404 page not found\n"},
        {"/", 404, "404 page not found\n"},
        {"/api", 404, "404 page not found\n"},
    };
    const Handler h = router.asHandler();
    for (const auto& c : cases) {
        ResponseRecorder rec;
        auto req = Request::fromString("GET", c.target, {}, "");
        h(rec, req);
        EXPECT_EQ(rec.status(), c.status) << c.target;
        EXPECT_EQ(rec.body(), c.body) << c.target;
        if (c.status == 404) {
            EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(rec.headers().get("X-Content-Type-Options"), "nosniff");
        }
    }
}

} // namespace
} // namespace tarvikvx::platform::http
