/*
 * Tests the request guards, the health handler and the status handler by calling them directly
 * with a response recorder, without a server. Each middleware case wraps a counting inner handler
 * (`Reached`), so a case checks both the status written and whether the request got through. The
 * status cases use two fakes that share state: `FakeUpdater` copies `FakeReaders::locked` when its
 * snapshot is taken. That shows whether the update snapshot is read inside the callback that
 * `countLocked` runs while holding the lock.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_status.hpp"
#include "api/guards.hpp"
#include "app/server.hpp"
#include "support/http_recorder.hpp"

namespace tarvikvx {
namespace {

namespace http = platform::http;
using http::Headers;
using http::Request;
using http::ResponseRecorder;

// Counts how often the wrapped handler ran. The handler captures `this`, so each loop iteration
// builds a fresh `Reached` next to the handler that uses it.
struct Reached {
    int count = 0;
    http::Handler handler()
    {
        return [this](http::ResponseWriter& w, Request&) {
            ++count;
            w.writeHeader(200);
            (void)w.write("inner");
        };
    }
};

// Uses `add` rather than a setter, so a repeated name would keep both values in order.
Headers headersOf(std::initializer_list<std::pair<const char*, const char*>> fields)
{
    Headers h;
    for (const auto& [k, v] : fields)
        h.add(k, v);
    return h;
}

// Matching is exact: a wrong case, a missing or different port, a trailing dot, a leading space or
// a missing header all refuse. For an absolute-form target, the target's authority is what counts
// and the Host header is ignored.
TEST(HostMiddleware, OnlyTheTwoLoopbackNamesWithThePortPass)
{
    struct Case {
        const char* target;
        const char* host; // nullptr: no Host header
        bool pass;
    } cases[] = {
        {"/api/health", "127.0.0.1:31443", true},
        {"/api/health", "localhost:31443", true},
        {"/api/health", "localhost", false},
        {"/api/health", "127.0.0.1", false},
        {"/api/health", "LOCALHOST:31443", false},
        {"/api/health", "[::1]:31443", false},
        {"/api/health", "evil.example:31443", false},
        {"/api/health", "localhost:31444", false},
        {"/api/health", "localhost:31443.", false},
        {"/api/health", " localhost:31443", false},
        {"/api/health", nullptr, false},
        {"http://localhost:31443/api/health", "evil.example", true}, // absolute target decides
        {"http://evil.example:31443/api/health", "localhost:31443", false},
    };
    for (const Case& c : cases) {
        Reached inner;
        const http::Handler h = HostMiddleware(31443)(inner.handler());
        ResponseRecorder rec;
        Request req = Request::fromString("GET", c.target, c.host ? headersOf({{"Host", c.host}}) : Headers{}, "");
        h(rec, req);
        const std::string what = std::string(c.target) + " Host=" + (c.host ? c.host : "(none)");
        EXPECT_EQ(inner.count, c.pass ? 1 : 0) << what;
        EXPECT_EQ(rec.status(), c.pass ? 200 : 403) << what;
        // A refused request gets a bare 403 with nothing written to the body.
        if (!c.pass)
            EXPECT_EQ(rec.body(), "") << what;
    }
}

// A request with no Origin passes untouched and gets no CORS headers. Preflight OPTIONS is
// answered with 204 by the middleware itself and never reaches the inner handler. It carries the
// CORS headers only when the origin is allowed. Any other origin, even one differing only in case,
// a trailing slash or an explicit port, gets 403.
TEST(CORSMiddleware, AllowedOriginsGetTheHeadersOthersAreRefused)
{
    const std::vector<std::string> allowed = {"https://tarvikvx.example", "http://localhost:4200"};
    struct Case {
        const char* method;
        const char* origin; // nullptr: none
        int status;
        bool reached;
        bool corsHeaders;
    } cases[] = {
        {"GET", "https://tarvikvx.example", 200, true, true},
        {"POST", "http://localhost:4200", 200, true, true},
        {"GET", nullptr, 200, true, false},
        {"GET", "https://tarvikvx.example/", 403, false, false},
        {"GET", "https://TARVIKVX.example", 403, false, false},
        {"GET", "https://tarvikvx.example:443", 403, false, false},
        {"GET", "http://localhost:83", 403, false, false},
        {"GET", "null", 403, false, false},
        {"OPTIONS", "https://tarvikvx.example", 204, false, true},
        {"OPTIONS", "https://evil.example", 204, false, false},
        {"OPTIONS", nullptr, 204, false, false},
    };
    for (const Case& c : cases) {
        Reached inner;
        const http::Handler h = CORSMiddleware(allowed)(inner.handler());
        ResponseRecorder rec;
        Request req =
            Request::fromString(c.method, "/anything", c.origin ? headersOf({{"Origin", c.origin}}) : Headers{}, "");
        h(rec, req);
        const std::string what = std::string(c.method) + " " + (c.origin ? c.origin : "(none)");
        EXPECT_EQ(rec.status(), c.status) << what;
        EXPECT_EQ(inner.count, c.reached ? 1 : 0) << what;
        const Headers got = rec.headers();
        if (c.corsHeaders) {
            // The allowed origin is echoed back exactly, not replaced with a wildcard, which is
            // why `Vary: Origin` must accompany it.
            EXPECT_EQ(got.get("Access-Control-Allow-Origin"), c.origin) << what;
            EXPECT_EQ(got.get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << what;
            EXPECT_EQ(got.get("Access-Control-Allow-Headers"), "Content-Type, Authorization") << what;
            EXPECT_EQ(got.get("Vary"), "Origin") << what;
        } else {
            EXPECT_FALSE(got.has("Access-Control-Allow-Origin")) << what;
            EXPECT_FALSE(got.has("Vary")) << what;
        }
        // Neither credentials nor a preflight cache age is ever advertised, whatever the case.
        EXPECT_FALSE(got.has("Access-Control-Allow-Credentials")) << what;
        EXPECT_FALSE(got.has("Access-Control-Max-Age")) << what;
        if (!c.reached)
            EXPECT_EQ(rec.body(), "") << what;
    }
}

// With two Origin values, only the first is checked. Here that first value is not allowed, so the
// request is refused even though the second value is.
TEST(CORSMiddleware, OnlyTheFirstOriginValueCounts)
{
    Reached inner;
    const http::Handler h = CORSMiddleware({"https://tarvikvx.example"})(inner.handler());
    ResponseRecorder rec;
    Headers hs;
    hs.add("Origin", "https://evil.example");
    hs.add("Origin", "https://tarvikvx.example");
    Request req = Request::fromString("GET", "/x", hs, "");
    h(rec, req);
    EXPECT_EQ(rec.status(), 403);
    EXPECT_EQ(inner.count, 0);
}

// The method and the body are ignored; every call gets the same JSON line.
TEST(HealthHandler, AnyMethodGetsTheFixedObject)
{
    for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
        ResponseRecorder rec;
        Request req = Request::fromString(method, "/api/health", {}, "ignored body");
        HealthHandler(rec, req);
        EXPECT_EQ(rec.status(), 200) << method;
        EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
        EXPECT_EQ(rec.body(), "{\"status\":\"ok\",\"version\":\"1.0.6\"}\n") << method;
    }
}

// Reports fixed counts and sets `locked` only for the duration of the callback, standing in for
// the real lock.
class FakeReaders final : public ReaderStatusSource {
public:
    Counts counts;
    bool lockedDuringUpdate = false;
    bool locked = false;
    Counts countLocked(const std::function<void()>& whileLocked) override
    {
        locked = true;
        whileLocked();
        locked = false;
        return counts;
    }
};

// A null readers pointer skips the lock check, so this fake also works on its own.
class FakeUpdater final : public ui::UpdateStatusProvider {
public:
    explicit FakeUpdater(FakeReaders* readers) : readers_(readers) {}
    ui::UpdateStatus status;
    ui::UpdateStatus UpdateSnapshot() override
    {
        if (readers_ != nullptr)
            readers_->lockedDuringUpdate = readers_->locked;
        return status;
    }

private:
    FakeReaders* readers_;
};

// Copies the status, headers and body out of the recorder, so the result outlives it. The
// `headers()` and `body()` accessors mirror the recorder's, so assertions read the same either
// way.
struct Recorded {
    int status = 0;
    Headers hdrs;
    std::string text;
    const Headers& headers() const { return hdrs; }
    const std::string& body() const { return text; }
};

Recorded getStatus(const std::shared_ptr<ui::StatusProvider>& provider, const char* method = "GET")
{
    ResponseRecorder rec;
    Request req = Request::fromString(method, "/api/status", {}, "");
    StatusHandler(provider)(rec, req);
    return {rec.status(), rec.headers(), rec.body()};
}

TEST(StatusHandler, NoDriversNoUpdaterNoAlert)
{
    // Without a readers source the counts are zero, and neither `update` nor `certDaysLeft`
    // appears in the output.
    const Recorded rec = getStatus(std::make_shared<uiStatusAdapter>(nullptr, 31443));
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(rec.body(),
              "{\"serviceRunning\":true,\"vendorsLoaded\":0,\"readerCount\":0,\"version\":\"1.0.6\",\"port\":31443}\n");
}

TEST(StatusHandler, CountsUpdateAndAlertInRecordOrderUpdateTakenUnderTheReadersLock)
{
    auto readers = std::make_shared<FakeReaders>();
    // The counts {2, 3, -4} appear as `vendorsLoaded` 2, `readerCount` 3 and `certDaysLeft` -4.
    // The negative value is written as is, and it comes last, after `update`.
    readers->counts = {2, 3, -4};
    auto updater = std::make_shared<FakeUpdater>(readers.get());
    updater->status = {"available", "1.0.7"};
    auto adapter = std::make_shared<uiStatusAdapter>(readers, 40000, [updater] { return updater; });
    const Recorded rec = getStatus(adapter);
    EXPECT_EQ(rec.body(),
              "{\"serviceRunning\":true,\"vendorsLoaded\":2,\"readerCount\":3,\"version\":\"1.0.6\","
              "\"port\":40000,\"update\":{\"state\":\"available\",\"latestVersion\":\"1.0.7\"},"
              "\"certDaysLeft\":-4}\n");
    EXPECT_TRUE(readers->lockedDuringUpdate);

    // The state "idle" with an empty latest version drops `latestVersion`. Resetting
    // `certDaysLeft` drops that member entirely.
    updater->status = {"idle", ""};
    readers->counts.certDaysLeft.reset();
    EXPECT_EQ(getStatus(adapter).body(),
              "{\"serviceRunning\":true,\"vendorsLoaded\":2,\"readerCount\":3,"
              "\"version\":\"1.0.6\",\"port\":40000,\"update\":{\"state\":\"idle\"}}\n");

    // An updater reference that has nothing yet leaves the member out.
    auto none =
        std::make_shared<uiStatusAdapter>(readers, 1, [] { return std::shared_ptr<ui::UpdateStatusProvider>(); });
    EXPECT_EQ(getStatus(none).body().find("update"), std::string::npos);
}

TEST(StatusHandler, MissingProvider)
{
    // A null provider gets a plain-text 503 instead of JSON.
    const Recorded none = getStatus(nullptr);
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.body(), "no status provider\n");
    EXPECT_EQ(none.headers().get("Content-Type"), "text/plain; charset=utf-8");
}

} // namespace
} // namespace tarvikvx
