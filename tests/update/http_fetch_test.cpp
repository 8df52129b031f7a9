/*
 * Tests httpGet against a FeedServer: delivering the body and cutting it at maxBytes, passing
 * other statuses through, following redirects only where a predicate admits them, failing on
 * transport errors, and stopping through a stop token. The get() helper runs httpGet with a
 * 30-second timeout, appends every chunk the sink receives to a string, and returns the status
 * result together with that body.
 */
#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <string>

#include "feed_server.hpp"
#include "update/http_fetch.hpp"

namespace tarvikvx::update {
namespace {

using testing::FeedServer;

struct Fetched {
    platform::Result<int> status;
    std::string body;
};

// The default limit 1 << 20 is 1048576 bytes. A null predicate leaves redirectAllowed empty, and
// the /hop case below expects that to turn any redirect into an error.
Fetched get(const std::string& url, std::size_t limit = 1 << 20,
            std::function<bool(std::string_view)> allowed = nullptr, std::stop_token stop = {})
{
    HttpGetOptions o;
    o.timeout = std::chrono::seconds(30);
    o.maxBytes = limit;
    o.redirectAllowed = std::move(allowed);
    std::string body;
    platform::Result<int> s = httpGet(
        url, o,
        [&](std::string_view p) {
            body.append(p);
            return platform::ok();
        },
        stop);
    return {std::move(s), std::move(body)};
}

bool loopbackOnly(std::string_view url) { return url.starts_with("http://127.0.0.1:"); }

TEST(HttpGet, BodyStatusAndCut)
{
    FeedServer feed;
    const std::string big(100000, 'x');
    feed.put("/small", "hello");
    feed.put("/big", big);
    feed.put("/missing-page", FeedServer::Answer{500, "broken"});

    Fetched f = get(feed.url("/small"));
    ASSERT_TRUE(f.status) << f.status.error().text();
    EXPECT_EQ(*f.status, 200);
    EXPECT_EQ(f.body, "hello");

    // A longer body is cut at the limit without an error.
    f = get(feed.url("/big"), 4096);
    ASSERT_TRUE(f.status) << f.status.error().text();
    EXPECT_EQ(*f.status, 200);
    EXPECT_EQ(f.body, big.substr(0, 4096));

    // With the limit equal to the body size, 100000, the whole body arrives.
    f = get(feed.url("/big"), big.size());
    ASSERT_TRUE(f.status);
    EXPECT_EQ(f.body, big);

    // Other statuses are returned; their bodies never reach the sink.
    for (const auto& [path, want] : {std::pair{"/nothing", 404}, std::pair{"/missing-page", 500}}) {
        f = get(feed.url(path));
        ASSERT_TRUE(f.status) << path;
        EXPECT_EQ(*f.status, want);
        EXPECT_EQ(f.body, "");
    }
}

TEST(HttpGet, RedirectsOnlyWhereAdmitted)
{
    FeedServer feed;
    feed.put("/target", "moved here");
    feed.put("/hop", FeedServer::Answer{302, "", feed.url("/target")});
    feed.put("/to-name", FeedServer::Answer{301, "", "http://localhost:1/target"});
    // /loop redirects to itself, so following it could never end; the fetch is expected to fail
    // with a message about redirects.
    feed.put("/loop", FeedServer::Answer{307, "", feed.url("/loop")});

    Fetched f = get(feed.url("/hop"), 1 << 20, loopbackOnly);
    ASSERT_TRUE(f.status) << f.status.error().text();
    EXPECT_EQ(*f.status, 200);
    EXPECT_EQ(f.body, "moved here");

    f = get(feed.url("/hop")); // no redirect admitted at all
    ASSERT_FALSE(f.status);
    EXPECT_NE(f.status.error().text().find("redirect to"), std::string::npos) << f.status.error().text();

    f = get(feed.url("/to-name"), 1 << 20, loopbackOnly);
    ASSERT_FALSE(f.status);
    EXPECT_NE(f.status.error().text().find("refused"), std::string::npos) << f.status.error().text();

    f = get(feed.url("/loop"), 1 << 20, loopbackOnly);
    ASSERT_FALSE(f.status);
    EXPECT_NE(f.status.error().text().find("redirects"), std::string::npos) << f.status.error().text();
}

TEST(HttpGet, TransportFailuresAreErrors)
{
    FeedServer feed;
    feed.put("/x", "plain");
    // TLS is required for https: a plain server on that port does not pass.
    const std::string httpsURL = "https" + feed.url("/x").substr(4);
    EXPECT_FALSE(get(httpsURL).status);
    EXPECT_FALSE(get("ftp://127.0.0.1/x").status);
}

TEST(HttpGet, StopRequestEndsAHangingTransfer)
{
    FeedServer feed;
    feed.put("/slow", FeedServer::Answer{200, "first part", "", true});
    std::stop_source stop;
    // The fetch runs on its own thread so this thread can wait for the hang to start and then
    // request the stop while the transfer is blocked.
    auto done = std::async(std::launch::async, [&] { return get(feed.url("/slow"), 1 << 20, nullptr, stop.get_token()); });
    ASSERT_TRUE(feed.waitHanging());
    stop.request_stop();
    const Fetched f = done.get(); // returns although the server still holds the answer
    ASSERT_FALSE(f.status);
    EXPECT_NE(f.status.error().text().find("stopped"), std::string::npos) << f.status.error().text();
}

} // namespace
} // namespace tarvikvx::update
