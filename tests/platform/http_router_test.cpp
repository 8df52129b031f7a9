/*
 * Exercises Router dispatch through asHandler: exact paths registered with handle, prefixes
 * registered with handlePrefix, and the plain-text 404 and 405 answers for requests that no route
 * accepts. Each handler writes its own name, the request path or the method, so every table case
 * can tell which route answered. Each case gets a fresh ResponseRecorder and a Request built from
 * strings.
 */
#include <gtest/gtest.h>

#include "platform/http/server.hpp"
#include "support/http_recorder.hpp"

namespace tarvikvx::platform::http {
namespace {

// The cases show how a route is chosen. An exact path wins over a covering prefix even though
// /api/health is registered after /api/. The longer prefix /api/local-import/ wins over /api/.
// Matching is case-sensitive. An exact path does not match its trailing-slash form. "/api" matches
// no prefix because every prefix ends in a slash.
TEST(HttpRouter, ExactPathsPrefixesAndNotFound)
{
    Router router;
    // The factory captures name by value, so each returned handler keeps its own copy after named
    // returns.
    auto named = [](std::string name) {
        return [name](ResponseWriter& w, Request& r) { (void)w.write(name + " " + r.path); };
    };
    // The exact /api/local-import and the prefix /api/local-import/ coexist. The bare path goes to
    // "deposit" and anything below it, even the bare slash, goes to "file".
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
    // One handler serves every case, so the router's state is shared across the whole table.
    const Handler h = router.asHandler();
    for (const auto& c : cases) {
        ResponseRecorder rec;
        // The arguments are method, target, headers and body. The "?x=1" case expects r.path to
        // hold the target without its query string.
        auto req = Request::fromString("GET", c.target, {}, "");
        h(rec, req);
        EXPECT_EQ(rec.status(), c.status) << c.target;
        EXPECT_EQ(rec.body(), c.body) << c.target;
        // Only the fallback answer is checked for headers, because the route handlers here set
        // none.
        if (c.status == 404) {
            EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(rec.headers().get("X-Content-Type-Options"), "nosniff");
        }
    }
}

// A route given a method list runs its handler only for those exact tokens. "post" is refused and
// HEAD is not implied by GET. A route registered without a list takes any token, even "BREW".
// Refused requests get 405 with a fixed plain-text body.
TEST(HttpRouter, ARouteAnswersOnlyItsMethodsAndTheRestGetTheMethodError)
{
    Router router;
    // Reset before each case, so each case counts only its own handler call.
    int reached = 0;
    const Handler count = [&reached](ResponseWriter& w, Request& r) {
        ++reached;
        (void)w.write(r.method);
    };
    router.handle("/api/sign", {"POST"}, count);
    router.handle("/api/events", {"GET"}, count);
    router.handle("/api/both", {"GET", "POST"}, count);
    router.handle("/api/health", count);
    // Prefix routes accept a method list too, and it applies to every path under the prefix.
    router.handlePrefix("/api/local-import/", {"GET"}, count);

    struct Case {
        const char* method;
        const char* target;
        bool reaches;
    };
    const Case cases[] = {
        {"POST", "/api/sign", true},
        {"GET", "/api/sign", false},
        {"post", "/api/sign", false},
        {"HEAD", "/api/events", false},
        {"GET", "/api/events?x=1", true},
        {"PUT", "/api/events", false},
        {"GET", "/api/both", true},
        {"POST", "/api/both", true},
        {"DELETE", "/api/both", false},
        {"DELETE", "/api/health", true},
        {"BREW", "/api/health", true},
        {"GET", "/api/local-import/abc", true},
        {"POST", "/api/local-import/abc", false},
    };
    const Handler h = router.asHandler();
    for (const auto& c : cases) {
        reached = 0;
        ResponseRecorder rec;
        auto req = Request::fromString(c.method, c.target, {}, "");
        h(rec, req);
        // Checks that the handler ran exactly once or not at all, so a 405 is never written after
        // the handler has also run.
        EXPECT_EQ(reached, c.reaches ? 1 : 0) << c.method << " " << c.target;
        if (c.reaches) {
            EXPECT_EQ(rec.body(), c.method);
            continue;
        }
        EXPECT_EQ(rec.status(), 405) << c.method << " " << c.target;
        EXPECT_EQ(rec.body(), "method not allowed\n");
        EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(rec.headers().get("X-Content-Type-Options"), "nosniff");
        // The 405 answer does not list the accepted methods.
        EXPECT_FALSE(rec.headers().has("Allow"));
    }
}

} // namespace
} // namespace tarvikvx::platform::http
