// The real helper sends its first usage report to a local endpoint once the notice has been shown,
// and sends nothing before.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/version.hpp"
#include "platform/http/server.hpp"
#include "platform/http/types.hpp"
#include "platform/http_test_server.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;
using testsupport::HelperOptions;
using testsupport::HelperProcess;

// A local report endpoint serving on its own thread.
class ReportEndpoint {
public:
    ReportEndpoint()
    {
        auto listener = platform::http::Listener::bind("127.0.0.1", 0);
        EXPECT_TRUE(listener.has_value());
        port_ = listener->port();
        server_ = std::make_unique<platform::http::Server>(
            std::move(*listener), [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
                const auto body = r.readAll(1 << 20);
                {
                    const std::lock_guard lock(mu_);
                    bodies_.push_back(body ? *body : "");
                    agents_.emplace_back(r.headers.get("User-Agent"));
                }
                cv_.notify_all();
                w.writeHeader(204);
            });
        serving_ = std::thread([this] { (void)server_->serve(); });
    }
    ~ReportEndpoint()
    {
        (void)server_->shutdown(5s);
        serving_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api?action=HELPER_TELEMETRY"; }

    std::optional<std::string> waitForReport(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return !bodies_.empty(); }))
            return std::nullopt;
        return bodies_.front();
    }
    std::vector<std::string> agents()
    {
        const std::lock_guard lock(mu_);
        return agents_;
    }
    std::size_t count()
    {
        const std::lock_guard lock(mu_);
        return bodies_.size();
    }

private:
    int port_ = 0;
    std::unique_ptr<platform::http::Server> server_;
    std::thread serving_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> bodies_;
    std::vector<std::string> agents_;
};

HelperOptions reportingHelper(const ReportEndpoint& endpoint, bool noticeShown)
{
    HelperOptions o;
    o.appsettings = testsupport::kSettingsOnFreePort;
    o.env = {{"TARVIKVX_TELEMETRY_URL", endpoint.url()},
             {"TARVIKVX_TEST_TELEMETRY_FIRST_WAIT_MS", "300"},
             {"TARVIKVX_TEST_TELEMETRY_PERIOD_MS", "200"}};
    // Not the first start, so the greeting opens no page.
    o.homeFiles.emplace_back(".local/share/TarviKvx/.first_run", "");
    if (noticeShown)
        o.homeFiles.emplace_back(".local/share/TarviKvx/.telemetry_notice", "");
    return o;
}

// The loaded vendors as the running helper lists them, each once, custom modules as "custom".
std::vector<std::string> loadedVendors(int port)
{
    std::vector<std::string> ids;
    const auto r = testsupport::httpRequest(port, "GET", "/api/vendors");
    const nlohmann::json list = testsupport::parseJson(r.body);
    for (const auto& v : list) {
        if (!v.value("loaded", false))
            continue;
        std::string id = v.value("id", "");
        if (id.starts_with("custom-"))
            id = "custom";
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    return ids;
}

TEST(UsageReport, TheFirstReportLeavesAfterTheFirstWaitWithTheExactPayload)
{
    ReportEndpoint endpoint;
    HelperProcess h = HelperProcess::start(reportingHelper(endpoint, true));
    const std::optional<std::string> body = endpoint.waitForReport(30s);
    ASSERT_TRUE(body.has_value()) << h.logText();

    const std::filesystem::path state = h.home() / ".local/share/TarviKvx/telemetry.json";
    const nlohmann::json saved = testsupport::parseJson(testsupport::readText(state));
    const std::string installId = saved.at("installId");
    ASSERT_EQ(installId.size(), 32u);
    nlohmann::json vendors = loadedVendors(h.port());
    const std::string expected = R"({"install_id":")" + installId + R"(","helper_version":")" + std::string(kVersion) +
        R"(","os":")" + std::string(buildOS()) + R"(","os_version":")" + sanitizeOSVersion(osVersion()) +
        R"(","arch":")" + std::string(buildArch()) + R"(","detected_vendors":)" + vendors.dump() +
        R"(,"sign_attempts_24h":0,"sign_success_24h":0,"last_error_codes":[]})";
    EXPECT_EQ(*body, expected);
    EXPECT_EQ(endpoint.agents().front(), "TarviKvxHelper/" + std::string(kVersion));
    // Accepted: the time is kept, so the hourly checks send nothing more. The helper records it once
    // it has read the answer, which may come after the endpoint has the report; stopping before that
    // would end the transfer unanswered, as every transfer ends at shutdown.
    const auto sentAt = [&] {
        return testsupport::parseJson(testsupport::readText(state)).at("lastSentAt").get<std::string>();
    };
    EXPECT_TRUE(testsupport::pollUntil([&] { return sentAt() != "0001-01-01T00:00:00Z"; }, 10s));
    EXPECT_EQ(h.stop(), 0);
    EXPECT_NE(sentAt(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(endpoint.count(), 1u);
}

TEST(UsageReport, NothingIsSentBeforeTheNoticeHasBeenShown)
{
    ReportEndpoint endpoint;
    HelperOptions o = reportingHelper(endpoint, false);
    // The notice cannot be shown here (no notification program), so no marker is made.
    o.env.emplace_back("PATH", "/nonexistent");
    HelperProcess h = HelperProcess::start(o);
    // The first wait and several hourly cycles pass (they are shortened to 300 and 200 ms).
    EXPECT_FALSE(endpoint.waitForReport(2s).has_value());
    EXPECT_EQ(h.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(h.home() / ".local/share/TarviKvx/.telemetry_notice"));
}

// A report endpoint that takes the report and then holds its answer back until the test ends, the way
// a stalled network would keep a report in flight for its whole 15 s limit.
TEST(UsageReport, AReportInFlightDoesNotHoldUpTheShutdown)
{
    platform::http::testing::Gate received;
    platform::http::testing::Gate release;
    platform::http::testing::TestServer stalled([&](platform::http::ResponseWriter& w, platform::http::Request& r) {
        (void)r.readAll(1 << 20);
        received.open();
        release.wait(60s);
        w.writeHeader(204);
    });
    // Lets the held answer go before the endpoint stops, on every way out of the test.
    const struct Release {
        platform::http::testing::Gate& gate;
        ~Release() { gate.open(); }
    } releaseAtEnd{release};
    HelperOptions o;
    o.appsettings = testsupport::kSettingsOnFreePort;
    o.env = {{"TARVIKVX_TELEMETRY_URL", "http://127.0.0.1:" + std::to_string(stalled.port()) + "/api"},
             {"TARVIKVX_TEST_TELEMETRY_FIRST_WAIT_MS", "100"}};
    o.homeFiles.emplace_back(".local/share/TarviKvx/.first_run", "");
    o.homeFiles.emplace_back(".local/share/TarviKvx/.telemetry_notice", "");
    HelperProcess h = HelperProcess::start(o);
    ASSERT_TRUE(received.wait(30s)) << h.logText();

    h.signal(SIGTERM);
    // Well inside the report's own 15 s limit: the shutdown ends the transfer instead of waiting for it.
    const std::optional<int> status = h.waitExit(10s);
    ASSERT_TRUE(status.has_value()) << "the helper waited for the report in flight\n" << h.logText();
    EXPECT_EQ(*status, 0);
    const std::string log = h.logText();
    EXPECT_NE(log.find("Durduruldu"), std::string::npos) << log;
    EXPECT_EQ(log.find("Kart sürücüsü çağrısı bitmeden çıkılıyor"), std::string::npos) << log;
}

} // namespace
} // namespace tarvikvx
