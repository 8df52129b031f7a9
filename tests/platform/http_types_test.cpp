/*
 * Checks the HTTP value types on their own. Headers compare names ignoring case, the first
 * Cancellation cause wins, and Request splits its target and enforces body limits.
 * ResponseRecorder is checked for what it records before and after a header has gone out.
 */
#include <gtest/gtest.h>

#include "platform/http/types.hpp"
#include "support/http_recorder.hpp"

namespace tarvikvx::platform::http {
namespace {

TEST(HttpHeaders, NamesCompareWithoutCaseAndSetReplacesEveryCopy)
{
    Headers h;
    h.add("Content-Type", "text/plain");
    h.add("X-One", "1");
    // A second copy under a different case is appended, not merged, and get returns the first one
    // added.
    h.add("content-type", "text/html");
    EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
    EXPECT_TRUE(h.has("x-one"));
    EXPECT_EQ(h.get("missing"), "");

    // set collapses both copies into one entry that keeps the first copy's index, so X-One stays
    // second. On a name not present, set appends at the end.
    h.set("CONTENT-type", "application/json");
    ASSERT_EQ(h.entries().size(), 2u);
    EXPECT_EQ(h.entries()[0].second, "application/json"); // keeps its place
    EXPECT_EQ(h.entries()[1].first, "X-One");

    h.remove("X-ONE");
    EXPECT_FALSE(h.has("x-one"));
    h.set("New", "v");
    EXPECT_EQ(h.entries().back().first, "New");
}

TEST(HttpCancellation, FirstCauseWinsAndStopsTheToken)
{
    Cancellation c;
    EXPECT_FALSE(c.cancelled());
    const auto token = c.token();
    c.cancel(CancelCause::deadlineExceeded);
    c.cancel(CancelCause::canceled);
    EXPECT_TRUE(c.cancelled());
    EXPECT_EQ(c.cause(), CancelCause::deadlineExceeded);
    EXPECT_TRUE(token.stop_requested());
}

TEST(HttpRequest, TargetSplitsIntoPathQueryAndHost)
{
    struct Case {
        const char* target;
        const char* hostHeader;
        const char* path;
        const char* query;
        const char* host;
    };
    // An absolute-form target supplies both path and host and overrides the Host header, user info
    // before @ is dropped, and an empty path becomes /. An encoded %2F stays encoded in the path.
    const Case cases[] = {
        {"/api/sign?x=1&y=%20", "127.0.0.1:31443", "/api/sign", "x=1&y=%20", "127.0.0.1:31443"},
        {"/a%2Fb", "localhost:1", "/a%2Fb", "", "localhost:1"},
        {"http://localhost:31443/api/health?q", "evil:1", "/api/health", "q", "localhost:31443"},
        {"http://user@127.0.0.1:5", "", "/", "", "127.0.0.1:5"},
        {"/", "", "/", "", ""},
    };
    for (const auto& c : cases) {
        Headers h;
        if (*c.hostHeader)
            h.add("Host", c.hostHeader);
        const auto r = Request::fromString("GET", c.target, h, "");
        EXPECT_EQ(r.path, c.path) << c.target;
        EXPECT_EQ(r.query, c.query) << c.target;
        EXPECT_EQ(r.host, c.host) << c.target;
    }
}

TEST(HttpRequest, BodyLimitAllowsExactlyTheLimitAndMarksTheExcess)
{
    auto exact = Request::fromString("POST", "/", {}, "abcdef");
    // A limit equal to the body length (6 for "abcdef") reads cleanly, while one byte more, in the
    // next case, fails with errBodyTooLarge.
    exact.setBodyLimit(6);
    auto all = exact.readAll(100);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, "abcdef");

    auto over = Request::fromString("POST", "/", {}, "abcdefg");
    over.setBodyLimit(6);
    auto r = over.readAll(100);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::is(r.error(), errBodyTooLarge()));
    char b[4];
    // Once the limit is hit, later reads keep failing instead of resuming.
    EXPECT_FALSE(over.read(b).has_value()); // stays failed

    auto readAllLimit = Request::fromString("POST", "/", {}, "abcdefg");
    // readAll's own cap applies without setBodyLimit: 7 bytes against a cap of 3 fails with the
    // same error.
    auto r2 = readAllLimit.readAll(3);
    ASSERT_FALSE(r2.has_value());
    EXPECT_TRUE(errors::is(r2.error(), errBodyTooLarge()));
}

TEST(HttpRequest, SmallReadsWalkTheWholeBody)
{
    auto r = Request::fromString("POST", "/", {}, "hello world");
    r.setBodyLimit(11);
    std::string got;
    // A three-byte buffer takes "hello world" in reads of 3, 3, 3 and 2, and then read returns 0
    // to mark the end.
    char b[3];
    for (;;) {
        auto n = r.read(b);
        ASSERT_TRUE(n.has_value());
        if (*n == 0)
            break;
        got.append(b, *n);
    }
    EXPECT_EQ(got, "hello world");
}

TEST(HttpResponseRecorder, RecordsStatusHeadersBodyFlushesAndDeadlines)
{
    ResponseRecorder silent;
    // With nothing written the status reads 200, yet wroteHeader stays false.
    EXPECT_EQ(silent.status(), 200);
    EXPECT_FALSE(silent.wroteHeader());

    ResponseRecorder rec;
    rec.header().set("Content-Type", "text/event-stream");
    ASSERT_TRUE(rec.write("a").has_value());
    // After the first write the status and headers are fixed, so later header edits and
    // writeHeader calls are not recorded.
    rec.header().set("Late", "ignored"); // after the header went out
    rec.writeHeader(500);                // ignored too
    ASSERT_TRUE(rec.flush().has_value());
    ASSERT_TRUE(rec.write("b").has_value());
    ASSERT_TRUE(rec.setWriteDeadline(TimePoint{}).has_value());
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.headers().get("Content-Type"), "text/event-stream");
    EXPECT_FALSE(rec.headers().has("Late"));
    EXPECT_EQ(rec.body(), "ab");
    // flushedBody holds what had been written when flush ran, here only "a".
    EXPECT_EQ(rec.flushedBody(), "a");
    EXPECT_EQ(rec.flushCount(), 1);
    ASSERT_EQ(rec.writeDeadlines().size(), 1u);
    EXPECT_EQ(rec.writeDeadlines()[0], TimePoint{});

    // After failWrites, both write and flush fail.
    rec.failWrites(Error("broken pipe"));
    EXPECT_FALSE(rec.write("c").has_value());
    EXPECT_FALSE(rec.flush().has_value());

    ResponseRecorder explicitStatus;
    explicitStatus.writeHeader(404);
    EXPECT_EQ(explicitStatus.status(), 404);
}

} // namespace
} // namespace tarvikvx::platform::http
