// The event stream of the real helper over real HTTP, with the scriptable PKCS #11 module plugging
// readers and cards in and out.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/events_sse_client.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/mock_trace.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;
namespace chr = std::chrono;
namespace fs = std::filesystem;
using testsupport::HelperOptions;
using testsupport::HelperProcess;

using eventstest::kOrigin;
using eventstest::SseClient;

// The helper with a private copy of the mock module as its one configured driver.
class EventsOverHttp : public ::testing::Test {
protected:
    void startHelper(std::vector<std::pair<std::string, std::string>> env = {})
    {
        fs::create_directories(dir.path() / "mod");
        module = dir.path() / "mod" / "libmockp11.so";
        fs::copy_file(TARVIKVX_MOCKP11_MODULE, module, fs::copy_options::overwrite_existing);
        script("trace " + trace().string() + "\n");
        HelperOptions o;
        o.appsettings = R"({"TarviKvxService":{"Port":{PORT},"Pkcs11LibPaths":[")" + module.string() +
            R"("],"AllowedOrigins":[")" + kOrigin + R"("]}})";
        o.env = std::move(env);
        helper = std::make_unique<HelperProcess>(HelperProcess::start(std::move(o)));
        const auto probe = testsupport::httpRequest(helper->port(), "GET", "/api/events", {}, {}, 5s);
        ASSERT_EQ(probe.status, 403) << "/api/events is not served as an event stream: " << probe.body;
    }

    // Replaces the module's control file in one step.
    void script(const std::string& text)
    {
        const fs::path tmp = module.string() + ".script.tmp";
        std::ofstream(tmp, std::ios::trunc) << text;
        fs::rename(tmp, module.string() + ".script");
    }

    fs::path trace() const { return dir.path() / "mod" / "calls"; }

    // Waits until the watcher has had a look at the readers as they are now: the baseline against
    // which it reports changes. Its ticks run one after another, so two more listings hold a whole one.
    bool waitForBaseline() const
    {
        const int seen = testsupport::tracedCalls(trace(), "C_GetSlotList");
        return testsupport::pollUntil([&] { return testsupport::tracedCalls(trace(), "C_GetSlotList") >= seen + 2; },
                                      10s);
    }

    testsupport::TempDir dir;
    fs::path module;
    std::unique_ptr<HelperProcess> helper;
};

TEST_F(EventsOverHttp, HotPluggedReaderWithACardAndItsRemovalWithinASecondAndAHalf)
{
    const auto ca = testsupport::TestCA::create("Events Root", testsupport::KeyType::ecP256);
    testsupport::CertOptions o;
    o.commonName = "Kart Sahibi";
    o.keyType = testsupport::KeyType::ecP256;
    o.notAfter = chr::system_clock::now() + chr::days(45) + 1h;
    const auto cert = ca.issue(o);
    const fs::path certPath = dir.path() / "cert.der";
    std::ofstream(certPath, std::ios::binary) << cert.certDer();

    ASSERT_NO_FATAL_FAILURE(startHelper());
    SseClient idle(helper->port()); // never read: must not hold the other stream back
    SseClient sse(helper->port());
    ASSERT_TRUE(sse.waitFor("retry: 3000\n\n", 5s)) << sse.received();
    EXPECT_TRUE(sse.has("HTTP/1.1 200"));
    EXPECT_TRUE(sse.has("text/event-stream"));
    ASSERT_TRUE(waitForBaseline());

    script("slot 3 label=\"AKIS KART\" reader=\"ACS ACR39U\" cert=" + certPath.string() + "\n");
    auto plugged = chr::steady_clock::now();
    ASSERT_TRUE(sse.waitFor("\"type\":\"certificate_read\"", 1500ms)) << sse.received();
    EXPECT_LE(chr::steady_clock::now() - plugged, 1500ms);
    const std::string& got = sse.received();
    const auto connected = got.find(R"("type":"reader_connected")");
    const auto inserted = got.find(R"("type":"card_inserted")");
    const auto certRead = got.find(R"("type":"certificate_read")");
    ASSERT_NE(connected, std::string::npos) << got;
    ASSERT_NE(inserted, std::string::npos) << got;
    EXPECT_LT(connected, inserted);
    EXPECT_LT(inserted, certRead);
    EXPECT_TRUE(sse.has(R"("slotId":3,"label":"AKIS KART","reader":"ACS ACR39U"})")) << got;
    EXPECT_TRUE(sse.has(R"("daysLeft":45})")) << got;
    EXPECT_TRUE(sse.has("data: {")) << got;

    script("");
    const auto pulled = chr::steady_clock::now();
    ASSERT_TRUE(sse.waitFor(R"("type":"reader_disconnected")", 1500ms)) << sse.received();
    EXPECT_LE(chr::steady_clock::now() - pulled, 1500ms);
    const std::string tail = sse.received().substr(certRead);
    const auto removed = tail.find(R"({"type":"card_removed",)");
    const auto gone = tail.find(R"({"type":"reader_disconnected",)");
    ASSERT_NE(removed, std::string::npos) << tail;
    EXPECT_LT(removed, gone);
    // Both carry the label and description of the reader that went away.
    EXPECT_EQ(sse.count(R"("slotId":3,"label":"AKIS KART","reader":"ACS ACR39U"})"), 4u) << sse.received();
}

TEST_F(EventsOverHttp, ThirtyTwoStreamsAtMostAndRefusals)
{
    ASSERT_NO_FATAL_FAILURE(startHelper());
    const int port = helper->port();
    std::vector<std::unique_ptr<SseClient>> streams;
    for (int i = 0; i < 32; ++i) {
        streams.push_back(std::make_unique<SseClient>(port));
        ASSERT_TRUE(streams.back()->waitFor("retry: 3000", 5s)) << i;
    }
    const auto refused = testsupport::httpRequest(port, "GET", "/api/events", {{"Origin", kOrigin}}, {}, 5s);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "too many listeners\n");

    const auto noOrigin = testsupport::httpRequest(port, "GET", "/api/events", {}, {}, 5s);
    EXPECT_EQ(noOrigin.status, 403);
    EXPECT_EQ(noOrigin.body, "origin required\n");
    const auto post = testsupport::httpRequest(port, "POST", "/api/events", {{"Origin", kOrigin}}, {}, 5s);
    EXPECT_EQ(post.status, 405);

    // Once a client goes away its place is free again: the server notices the hang-up by itself,
    // long before the next ping (every 25 s) would fail to reach the client. Every stream's client
    // closes once, each in another state of the hang-up watcher.
    for (int round = 0; round < 4; ++round) {
        streams[static_cast<std::size_t>(round)]->close();
        const auto until = std::chrono::steady_clock::now() + 5s;
        bool accepted = false;
        while (!accepted && std::chrono::steady_clock::now() < until) {
            auto again = std::make_unique<SseClient>(port);
            accepted = again->waitFor("retry: 3000", 1s);
            if (accepted)
                streams[static_cast<std::size_t>(round)] = std::move(again);
            else
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(accepted) << "round " << round;
    }
}

TEST_F(EventsOverHttp, StreamsOutliveTheWriteLimitWithPingsAndEndAtShutdown)
{
    ASSERT_NO_FATAL_FAILURE(
        startHelper({{"TARVIKVX_TEST_WRITE_TIMEOUT_MS", "400"}, {"TARVIKVX_TEST_EVENTS_PING_MS", "250"}}));
    SseClient a(helper->port());
    SseClient b(helper->port());
    ASSERT_TRUE(a.waitFor("retry: 3000", 5s));
    ASSERT_TRUE(b.waitFor("retry: 3000", 5s));
    // Three write limits later both are open and have been pinged all along.
    EXPECT_FALSE(a.waitClosed(1200ms));
    EXPECT_GE(a.count(": ping\n\n"), 3u) << a.received();
    EXPECT_FALSE(b.waitClosed(10ms));

    EXPECT_EQ(helper->stop(SIGTERM), 0);
    EXPECT_TRUE(a.waitClosed(5s));
    EXPECT_TRUE(b.waitClosed(5s));
}

} // namespace
} // namespace tarvikvx
