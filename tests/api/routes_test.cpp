// The one route table: each route answers its own methods, and any other method gets the method
// error from the router before its handler runs.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/routes.hpp"
#include "api_card_fixture.hpp"

namespace tarvikvx {
namespace {

namespace http = platform::http;

// Registers every route over empty parts: no status provider, no drivers, fresh stores.
class RouteTable : public ::testing::Test {
protected:
    RouteTable()
    {
        registerRoutes(router_,
                       RouteParts{
                           .cards = std::make_shared<ReaderAggregator>(),
                           .recordSigns = {},
                           .events = std::make_shared<EventHub>(),
                           .eventOptions = {},
                           .imports = std::make_shared<handoff::LocalImportStore>(),
                           .status = nullptr,
                           .logs = smartlog::NewRingBuffer(10),
                       });
    }

    apitest::Answer ask(const std::string& method, const std::string& target, const std::string& body = "")
    {
        // Goes through the router's handler, so method checks run before any route's handler.
        return apitest::call(router_.asHandler(), method, body, target);
    }

    http::Router router_;
};

// Each expected status is one that only that route's handler gives: `/api/status` answers 503
// without a provider, and events answers 403 without an Origin. `/api/health` also answers DELETE,
// so health takes any method.
TEST_F(RouteTable, EachRouteReachesItsHandlerWithItsMethods)
{
    // Over drivers-less parts: each answer is one only that route's handler gives.
    const struct {
        const char* method;
        const char* target;
        const char* body;
        int status;
    } cases[] = {
        {"GET", "/api/health", "", 200},
        {"DELETE", "/api/health", "", 200},
        {"GET", "/api/readers", "", 200},
        {"POST", "/api/certificate", "{}", 404},
        {"POST", "/api/sign", "{}", 400},
        {"POST", "/api/sign-batch", "{}", 400},
        {"POST", "/api/inspect-signature", "", 400},
        {"GET", "/api/status", "", 503},
        {"GET", "/api/vendors", "", 200},
        {"GET", "/api/logs", "", 200},
        {"GET", "/api/events", "", 403}, // no Origin
        {"POST", "/api/local-import?intent=open", "x", 415},
        {"GET", "/api/local-import/abc", "", 404},
    };
    for (const auto& c : cases) {
        const auto rec = ask(c.method, c.target, c.body);
        EXPECT_EQ(rec.status(), c.status) << c.method << " " << c.target << ": " << rec.body();
        // The router's not-found text would mean the path is not registered at all.
        EXPECT_NE(rec.body(), "404 page not found\n") << c.target;
    }
}

// The router itself refuses these. HEAD on `/api/readers` is also refused, so HEAD is not served
// as GET.
TEST_F(RouteTable, OtherMethodsGetTheMethodErrorWithoutAnAllowHeader)
{
    const struct {
        const char* method;
        const char* target;
    } cases[] = {
        {"POST", "/api/readers"},
        {"GET", "/api/certificate"},
        {"GET", "/api/sign"},
        {"PUT", "/api/sign"},
        {"DELETE", "/api/sign"},
        {"GET", "/api/sign-batch"},
        {"GET", "/api/inspect-signature"},
        {"POST", "/api/status"},
        {"DELETE", "/api/vendors"},
        {"POST", "/api/logs"},
        {"POST", "/api/events"},
        {"GET", "/api/local-import?intent=open"},
        {"PUT", "/api/local-import"},
        {"POST", "/api/local-import/abc"},
        {"HEAD", "/api/readers"},
    };
    for (const auto& c : cases) {
        // Every case sends the same "{}" body, so only the method and target differ.
        const auto rec = ask(c.method, c.target, "{}");
        EXPECT_EQ(rec.status(), 405) << c.method << " " << c.target;
        EXPECT_EQ(rec.body(), "method not allowed\n") << c.method << " " << c.target;
        EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(rec.headers().get("X-Content-Type-Options"), "nosniff");
        // The refusal never lists the allowed methods.
        EXPECT_FALSE(rec.headers().has("Allow"));
    }
}

} // namespace
} // namespace tarvikvx
