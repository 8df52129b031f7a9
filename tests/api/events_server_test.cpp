// Event streams over the real loopback HTTP server, in process, with shortened limits.

#include <thread>

#include <gtest/gtest.h>

#include "api/api_events.hpp"
#include "api/events_sse_client.hpp"
#include "platform/http/server.hpp"
#include "support/http_client.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;
using eventstest::kOrigin;
using eventstest::SseClient;
namespace http = platform::http;

// Starts a real server on a free loopback port, with a 300 ms write timeout and a 200 ms ping
// interval for the events handler. It serves on a background thread, so each test talks to it over
// sockets.
class EventsServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port; `port` reads it back for the clients.
        auto listener = http::Listener::bind("127.0.0.1", 0);
        ASSERT_TRUE(listener) << listener.error().text();
        port = listener->port();
        router.handle("/api/events", EventsHandler(hub, {200ms}));
        http::ServerLimits limits;
        limits.writeTimeout = 300ms;
        server = std::make_unique<http::Server>(std::move(*listener), router.asHandler(), limits);
        // The hook copies the shared pointer, so the hub outlives the fixture inside it. It closes
        // the hub, which `ShutdownEndsEveryOpenStream` checks.
        server->onShutdown([hub = hub](http::TimePoint) {
            hub->close();
            return platform::ok();
        });
        // `serve()` blocks until shutdown. `serving` is declared after `server`, so it is
        // destroyed, and joined, before the server is.
        serving = std::jthread([this] { (void)server->serve(); });
    }
    void TearDown() override
    {
        // Skips a second shutdown when the test has already shut the server down.
        if (server && !shutDown)
            (void)server->shutdown(5s);
    }

    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
    http::Router router;
    std::unique_ptr<http::Server> server;
    std::jthread serving;
    int port = 0;
    bool shutDown = false;
};

TEST_F(EventsServer, ThirtyThirdStreamIsRefusedUntilOneCloses)
{
    std::vector<std::unique_ptr<SseClient>> streams;
    for (int i = 0; i < 32; ++i) {
        streams.push_back(std::make_unique<SseClient>(port));
        // The retry line opens every stream. Waiting for it means the stream is registered before
        // the next one connects, so exactly 32 are open.
        ASSERT_TRUE(streams.back()->waitFor("retry: 3000\n\n", 5s)) << i;
    }
    const auto refused = testsupport::httpRequest(port, "GET", "/api/events", {{"Origin", kOrigin}}, {}, 5s);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "too many listeners\n");

    streams.front()->close();
    bool accepted = false;
    // The server notices the closed stream only later, so this retries up to 50 times, each
    // waiting 2 s and then sleeping 100 ms.
    for (int attempt = 0; attempt < 50 && !accepted; ++attempt) {
        SseClient again(port);
        accepted = again.waitFor("retry: 3000", 2s);
        if (!accepted)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(accepted);
}

TEST_F(EventsServer, AStalledClientDoesNotHoldBackOthersAndStreamsOutliveTheWriteLimit)
{
    SseClient stalled(port); // never reads after the first chunk
    SseClient reader(port);
    ASSERT_TRUE(stalled.waitFor("retry: 3000", 5s));
    ASSERT_TRUE(reader.waitFor("retry: 3000", 5s));

    // Each event reaches the reading client while the other one reads nothing at all.
    for (unsigned long i = 0; i < 40; ++i) {
        // Each slot id is unique, so the wait below matches only this event's data.
        hub->publish({.Type = "card_inserted", .VendorId = "v", .SlotId = i});
        ASSERT_TRUE(reader.waitFor(R"("slotId":)" + std::to_string(i) + "}", 2s)) << i;
    }
    EXPECT_EQ(reader.count("data: {"), 40u);

    // Well past the 300 ms write limit, pinged every 200 ms, still open.
    EXPECT_FALSE(reader.waitClosed(1000ms));
    // With a 200 ms interval, 1000 ms gives room for about 5 pings; 3 leaves slack for timing.
    EXPECT_GE(reader.count(": ping\n\n"), 3u);
    EXPECT_FALSE(stalled.closed());
}

TEST_F(EventsServer, ShutdownEndsEveryOpenStream)
{
    std::vector<std::unique_ptr<SseClient>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<SseClient>(port));
        ASSERT_TRUE(streams.back()->waitFor("retry: 3000", 5s));
    }
    const auto st = server->shutdown(5s);
    shutDown = true;
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    for (auto& s : streams)
        EXPECT_TRUE(s->waitClosed(5s));
    EXPECT_TRUE(hub->isClosed());
}

} // namespace
} // namespace tarvikvx
