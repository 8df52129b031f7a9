/*
 * Tests the "/api/events" Server-Sent Events handler against a ResponseRecorder. RunningStream
 * runs the handler on its own thread, as the server would. It polls the flushed body for expected
 * text or waits for the thread to end, and its destructor cancels the request so the thread can
 * finish. The tests check that refusals come before any subscription. They check the stream's
 * headers, retry line, events and pings. They check four ways the stream ends, each of which
 * unsubscribes. A wrapping writer whose deadlines cannot be changed shows that the stream logs
 * those failures and goes on.
 */
#include <thread>

#include <gtest/gtest.h>

#include "api/api_events.hpp"
#include "smartlog/logger.hpp"
#include "support/http_recorder.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// An empty origin leaves the Origin header out entirely. The body is always empty.
http::Request eventsRequest(std::string method = "GET", std::string origin = "https://tarvikvx.example")
{
    http::Headers h;
    if (!origin.empty())
        h.set("Origin", origin);
    return http::Request::fromString(std::move(method), "/api/events", std::move(h), "");
}

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

// A stream handler running on its own thread, as the server would run it.
struct RunningStream {
    std::shared_ptr<EventHub> hub;
    http::ResponseRecorder rec;
    http::Request req = eventsRequest();
    std::atomic<bool> done{false};
    // Declared last, so it is destroyed first. The jthread joins before req, rec and hub, which
    // its lambda uses, are destroyed.
    std::jthread thread;

    // The 25-second default keeps pings out of a test unless it passes a short interval.
    RunningStream(std::shared_ptr<EventHub> h, std::chrono::milliseconds ping = 25s) : hub(std::move(h))
    {
        thread = std::jthread([this, ping] {
            EventsHandler(hub, {ping})(rec, req);
            done = true;
        });
    }
    // Cancelling lets the handler return, so the join in member destruction cannot hang.
    ~RunningStream() { req.cancellation().cancel(http::CancelCause::canceled); }

    bool sees(std::string_view text, std::chrono::milliseconds timeout = 2s)
    {
        // What the client has is what was flushed.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Only flushed text counts, since that is what a client would have received. Polls
            // every 2ms until the timeout.
            if (contains(rec.flushedBody(), text))
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    bool ends(std::chrono::milliseconds timeout = 2s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return done;
    }
};

TEST(EventsHandler, RefusalsComeBeforeAnySubscription)
{
    const auto hub = std::make_shared<EventHub>();
    const struct {
        const char* name;
        std::string method, origin;
        bool closeHub;
        int status;
        std::string body;
    } cases[] = {
        {"no origin", "GET", "", false, 403, "origin required\n"},
        // A closed hub would answer 503; the missing Origin is reported first.
        {"no origin, closed hub", "GET", "", true, 403, "origin required\n"},
        {"closed hub", "GET", "https://tarvikvx.example", true, 503, "too many listeners\n"},
    };
    for (const auto& c : cases) {
        // Each case gets its own hub, so closing one does not affect the others.
        auto h = std::make_shared<EventHub>();
        if (c.closeHub)
            h->close();
        http::ResponseRecorder rec;
        auto req = eventsRequest(c.method, c.origin);
        EventsHandler(h)(rec, req);
        EXPECT_EQ(rec.status(), c.status) << c.name;
        EXPECT_EQ(rec.body(), c.body) << c.name;
        EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(h->subscriberCount(), 0u) << c.name;
        // No subscriber and no deadline touched: each refusal happens before the handler
        // subscribes or changes deadlines.
        EXPECT_TRUE(rec.readDeadlines().empty()) << c.name;
    }
}

TEST(EventsHandler, StreamsRetryEventsAndPingsEachFlushedAtOnce)
{
    const auto hub = std::make_shared<EventHub>();
    RunningStream s(hub, 60ms);
    ASSERT_TRUE(s.sees("retry: 3000\n\n"));
    EXPECT_EQ(s.rec.status(), 200);
    EXPECT_EQ(s.rec.headers().get("Content-Type"), "text/event-stream");
    EXPECT_EQ(s.rec.headers().get("Cache-Control"), "no-store");
    // Each deadline is set once, to the default TimePoint, which removes it for a long-lived
    // stream.
    EXPECT_EQ(s.rec.readDeadlines(), std::vector<http::TimePoint>{http::TimePoint{}});
    EXPECT_EQ(s.rec.writeDeadlines(), std::vector<http::TimePoint>{http::TimePoint{}});
    // rfind from position 0 returning 0 means the flushed body begins with the retry line.
    EXPECT_EQ(s.rec.flushedBody().rfind("retry: 3000\n\n", 0), 0u);

    hub.get()->publish({.Type = "card_removed", .VendorId = "akis", .SlotId = 2, .Label = "L"});
    ASSERT_TRUE(s.sees("data: {\"type\":\"card_removed\",\"vendorId\":\"akis\",\"slotId\":2,\"label\":\"L\"}\n\n"));
    ASSERT_TRUE(s.sees(": ping\n\n"));
    // Pings keep coming on their own beat whether or not events were sent.
    const auto countPings = [&] {
        const std::string body = s.rec.flushedBody();
        std::size_t n = 0;
        for (auto pos = body.find(": ping\n\n"); pos != std::string::npos; pos = body.find(": ping\n\n", pos + 1))
            ++n;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Waits up to 3s for three pings at the 60ms beat.
    while (countPings() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(countPings(), 3u);
    EXPECT_EQ(s.rec.body(), s.rec.flushedBody()); // nothing left unflushed
    EXPECT_EQ(hub->subscriberCount(), 1u);
}

TEST(EventsHandler, StreamEndsAndUnsubscribesOnEachWayOut)
{
    const struct {
        const char* name;
        std::function<void(RunningStream&)> end;
    } cases[] = {
        {"client gone", [](RunningStream& s) { s.req.cancellation().cancel(http::CancelCause::canceled); }},
        {"hub closed", [](RunningStream& s) { s.hub->close(); }},
        {"write fails on the next event",
         [](RunningStream& s) {
             s.rec.failWrites(platform::Error("broken pipe"));
             s.hub->publish({.Type = "card_inserted", .VendorId = "v", .SlotId = 1});
         }},
        {"write fails on the next ping", [](RunningStream& s) { s.rec.failWrites(platform::Error("broken pipe")); }},
    };
    for (const auto& c : cases) {
        RunningStream s(std::make_shared<EventHub>(), 100ms);
        ASSERT_TRUE(s.sees("retry: 3000")) << c.name;
        ASSERT_EQ(s.hub->subscriberCount(), 1u) << c.name;
        c.end(s);
        ASSERT_TRUE(s.ends()) << c.name;
        EXPECT_EQ(s.hub->subscriberCount(), 0u) << c.name;
    }
}

// Deadlines that cannot be moved: the stream is logged and goes on anyway.
class StuckDeadlines final : public http::ResponseWriter {
public:
    explicit StuckDeadlines(http::ResponseRecorder& inner) : inner_(inner) {}
    http::Headers& header() override { return inner_.header(); }
    void writeHeader(int status) override { inner_.writeHeader(status); }
    platform::Status write(std::string_view d) override { return inner_.write(d); }
    platform::Status flush() override { return inner_.flush(); }
    platform::Status setReadDeadline(http::TimePoint) override { return platform::fail("read deadline stuck"); }
    platform::Status setWriteDeadline(http::TimePoint) override { return platform::fail("write deadline stuck"); }

private:
    http::ResponseRecorder& inner_;
};

TEST(EventsHandler, DeadlinesThatCannotBeRemovedAreLoggedAndTheStreamGoesOn)
{
    const auto ring = smartlog::NewRingBuffer(16);
    smartlog::setLogger(std::make_shared<smartlog::SmartLogger>(ring, nullptr, nullptr));
    const auto hub = std::make_shared<EventHub>();
    http::ResponseRecorder rec;
    StuckDeadlines w(rec);
    auto req = eventsRequest();
    std::jthread t([&] { EventsHandler(hub, {50ms})(w, req); });
    // A ping written after both failing deadline calls shows that the stream went on.
    ASSERT_TRUE(rec.waitForBody([](std::string_view b) { return contains(b, ": ping\n\n"); }, 2s));
    req.cancellation().cancel(http::CancelCause::canceled);
    t.join();
    // Puts back the no-op logger so later tests do not write into this ring buffer.
    smartlog::setLogger(smartlog::NoOp());

    const auto entries = ring->Recent();
    // Exactly two warnings, the read deadline first and then the write deadline, each with the
    // writer's text as its technical part.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Level, "warning");
    EXPECT_EQ(entries[0].Category, "http");
    EXPECT_EQ(entries[0].UserMessage, "olay akışı okuma zaman aşımı kaldırılamadı");
    EXPECT_EQ(entries[0].Technical, "read deadline stuck");
    EXPECT_EQ(entries[1].UserMessage, "olay akışı yazma zaman aşımı kaldırılamadı");
    EXPECT_EQ(entries[1].Technical, "write deadline stuck");
}

} // namespace
} // namespace tarvikvx
