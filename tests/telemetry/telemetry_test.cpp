/*
 * Tests the usage-report component: time and state-file encoding, counting sign results, the
 * once-a-day send decision, the payload, the background schedule, posting over HTTP to a local
 * server, and consent through the prefs. Harness supplies the clock, post, OS version and endpoint
 * through Telemetry::Operations. A test therefore moves time by assigning h.now and reads every
 * report from h.posts. Tests that set environment variables unset them again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/prefs.hpp"
#include "core/version.hpp"
#include "platform/http/types.hpp"
#include "platform/http_test_server.hpp"
#include "smartlog/logger.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/text_search.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvikvx {
namespace {

using testsupport::LogCapture;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::http::testing::TestServer;

// Returns a UTC time point for a civil date and hour; for example at(2025, 3, 10, 12) is
// 2025-03-10T12:00:00Z, because sys_days counts days in UTC.
TelemetryTime at(int y, unsigned m, unsigned d, int h = 0)
{
    using namespace std::chrono;
    return sys_days(year_month_day{year(y), month(m), day(d)}) + hours(h);
}

// A usage report over a temp state file, a settable clock and a recording post.
struct Harness {
    testsupport::TempDir dir;
    fs::path path = dir.path() / "telemetry.json";
    // Read through the enabled function on every call, so a test turns consent off by assigning
    // false.
    bool enabled = true;
    TelemetryTime now = at(2025, 3, 10, 12);
    std::vector<std::pair<std::string, std::string>> posts;
    platform::Status postResult = platform::ok();
    std::vector<std::string> vendors;
    std::vector<std::chrono::milliseconds> waits;

    // Each call makes a new Telemetry over the same state file, so a second call sees what the
    // first wrote. The lambdas capture this, so the Harness must outlive every object it makes.
    std::shared_ptr<Telemetry> make(std::function<bool(std::chrono::milliseconds, std::stop_token)> wait = {})
    {
        Telemetry::Operations ops;
        ops.now = [this] { return now; };
        ops.post = [this](const std::string& a, const std::string& b) {
            posts.emplace_back(a, b);
            return postResult;
        };
        // Raw text with parentheses; the payload test expects it sanitised to 12 bookworm.
        ops.osVersion = [] { return std::string("12 (bookworm)"); };
        ops.endpoint = [] { return std::string("https://report.example/api?action=HELPER_TELEMETRY"); };
        ops.wait = std::move(wait);
        return NewTelemetry(path, [this] { return enabled; }, std::move(ops));
    }
};

TEST(TelemetryState, TimesAreWrittenInRfc3339WithTheFractionNeeded)
{
    struct Row {
        std::optional<TelemetryTime> t;
        std::string text;
    };
    // The fraction is written with only the digits it needs: 250 ms gives .25 and one nanosecond
    // gives nine digits. An empty time is written as year 1 and parsed back to nullopt.
    const std::vector<Row> rows = {
        {std::nullopt, "0001-01-01T00:00:00Z"},
        {at(2024, 5, 1, 10), "2024-05-01T10:00:00Z"},
        {at(2024, 5, 1, 10) + 250ms, "2024-05-01T10:00:00.25Z"},
        {at(1999, 12, 31, 23) + 3599s + std::chrono::nanoseconds(1), "1999-12-31T23:59:59.000000001Z"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(formatTelemetryTime(r.t), r.text);
        const auto back = parseTelemetryTime(r.text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, r.t);
    }
    // An offset is folded into UTC: 13:00 at +03:00 is 10:00Z.
    EXPECT_EQ(*parseTelemetryTime("2024-05-01T13:00:00+03:00"), std::optional(at(2024, 5, 1, 10)));
    // Rejected: empty text, a date alone, a time without a zone, month 13 and trailing characters.
    for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z", "2024-05-01T10:00:00Zx"})
        EXPECT_FALSE(parseTelemetryTime(bad).has_value()) << bad;
}

TEST(TelemetryState, RoundTripsThroughItsFileWithNullForNoCodes)
{
    telemetryState s;
    s.InstallID = "00112233445566778899aabbccddeeff";
    // With no codes the state file holds null, not an empty list; the zero time stands for never
    // sent.
    EXPECT_EQ(encodeJSON(s),
              R"({"installId":"00112233445566778899aabbccddeeff","lastSentAt":"0001-01-01T00:00:00Z",)"
              R"("signAttempts":0,"signSuccesses":0,"errorCodes":null})");
    s.LastSentAt = at(2025, 1, 2, 3) + 5ms;
    s.SignAttempts = 7;
    s.SignSuccesses = 5;
    s.ErrorCodes = {"pin_incorrect", "sign_failed"};
    telemetryState back;
    // The round trip goes through a JSON parser, so it checks both that the text is valid JSON and
    // that every field comes back.
    ASSERT_TRUE(decodeJSON(testsupport::parseJson(encodeJSON(s)), back));
    EXPECT_EQ(back, s);
    // Names are matched without regard to case.
    telemetryState lower;
    ASSERT_TRUE(decodeJSON(testsupport::parseJson(R"({"INSTALLID":"ab","SignAttempts":3})"), lower));
    EXPECT_EQ(lower.InstallID, "ab");
    EXPECT_EQ(lower.SignAttempts, 3);
}

TEST(Telemetry, MakesTheInstallIdOnceAndKeepsIt)
{
    Harness h;
    // The ID is made and written to the file when the Telemetry is created, before any sign is
    // recorded.
    const std::string id = h.make()->state().InstallID;
    EXPECT_TRUE(testsupport::matchWhole(id, "[0-9a-f]{32}")) << id;
    EXPECT_NE(testsupport::readText(h.path).find(id), std::string::npos);
    // A second object on the same file reads the stored ID instead of making a new one.
    EXPECT_EQ(h.make()->state().InstallID, id);

    Harness other;
    EXPECT_NE(other.make()->state().InstallID, id);
}

TEST(Telemetry, AStateFileThatCannotBeReadStillGivesAReport)
{
    Harness h;
    // signAttempts has the wrong type, yet decoding still gives an object instead of failing.
    std::ofstream(h.path) << R"({"installId":"abc","signAttempts":"many"})";
    const auto t = h.make();
    // What could be read is kept.
    EXPECT_EQ(t->state().InstallID, "abc");
    EXPECT_EQ(t->state().SignAttempts, 0);
}

TEST(Telemetry, RecordsCountsAndTheLastFiveDistinctCodes)
{
    Harness h;
    const auto t = h.make();
    t->RecordSign(1, 0, "A");
    t->RecordSign(1, 0, "B");
    t->RecordSign(1, 0, "A");
    // A repeated code moves to the newest end instead of appearing twice: A, B, A gives B, A.
    EXPECT_EQ(t->state().ErrorCodes, (std::vector<std::string>{"B", "A"}));
    for (const char* c : {"C", "D", "E", "F"})
        t->RecordSign(1, 0, c);
    // Adding C, D, E and F gives B, A, C, D, E, F, and the oldest code, B, is dropped to keep
    // five.
    EXPECT_EQ(t->state().ErrorCodes, (std::vector<std::string>{"A", "C", "D", "E", "F"}));
    // A batch of 5 with 2 failed items and no overall error: no code.
    t->RecordSign(5, 3, "");
    // Seven single failed attempts plus a batch of five give 12 attempts, of which only the
    // batch's 3 succeeded.
    EXPECT_EQ(t->state().SignAttempts, 12);
    EXPECT_EQ(t->state().SignSuccesses, 3);
    EXPECT_EQ(t->state().ErrorCodes.size(), 5u);
    // The file holds what memory holds.
    telemetryState onDisk;
    ASSERT_TRUE(decodeJSON(testsupport::parseJson(testsupport::readText(h.path)), onDisk));
    EXPECT_EQ(onDisk, t->state());
}

TEST(Telemetry, RecordsNothingForNoAttemptsOrWhileNotAllowed)
{
    Harness h;
    const auto t = h.make();
    const std::string before = testsupport::readText(h.path);
    // Zero attempts are ignored even when a code is given, and a disabled report records nothing;
    // the file stays byte for byte the same.
    t->RecordSign(0, 0, "pin_incorrect");
    h.enabled = false;
    t->RecordSign(1, 0, "pin_incorrect");
    EXPECT_EQ(testsupport::readText(h.path), before);
    EXPECT_EQ(t->state().SignAttempts, 0);
}

TEST(Telemetry, ClearCountsEmptiesCountersAndCodes)
{
    Harness h;
    const auto t = h.make();
    t->RecordSign(3, 1, "no_token");
    t->clearCounts();
    EXPECT_EQ(t->state().SignAttempts, 0);
    EXPECT_EQ(t->state().SignSuccesses, 0);
    EXPECT_TRUE(t->state().ErrorCodes.empty());
    // Clearing also writes the file, where the empty code list is stored as null.
    EXPECT_NE(testsupport::readText(h.path).find(R"("errorCodes":null)"), std::string::npos);
}

TEST(Telemetry, TheFirstReportHasTheExactPayloadWithEmptyListsWritten)
{
    Harness h;
    const auto t = h.make();
    // A fresh state has never been sent, so the first sendIfDue posts at once.
    t->sendIfDue();
    ASSERT_EQ(h.posts.size(), 1u);
    EXPECT_EQ(h.posts[0].first, "https://report.example/api?action=HELPER_TELEMETRY");
    // Unlike the state file, the payload writes empty lists as []. No vendor list was given, so
    // detected_vendors is empty.
    EXPECT_EQ(h.posts[0].second,
              R"({"install_id":")" + t->state().InstallID + R"(","helper_version":")" + std::string(kVersion) +
                  R"(","os":")" + std::string(buildOS()) + R"(","os_version":"12 bookworm","arch":")" +
                  std::string(buildArch()) +
                  R"(","detected_vendors":[],"sign_attempts_24h":0,"sign_success_24h":0,)"
                  R"("last_error_codes":[]})");
}

TEST(Telemetry, PayloadMembersInOrderAndTheInstallIdLeftOutWhenEmpty)
{
    telemetryPayload p;
    p.HelperVersion = "1.0.6";
    p.OS = "darwin";
    p.OSVersion = "14.5";
    p.Arch = "arm64";
    p.DetectedVendors = {"akis", "custom"};
    p.SignAttempts24h = 4;
    p.SignSuccess24h = 3;
    p.LastErrorCodes = {"pin_incorrect"};
    // There is no install_id member because InstallID is empty; the other members keep this fixed
    // order.
    EXPECT_EQ(encodeJSON(p),
              R"({"helper_version":"1.0.6","os":"darwin","os_version":"14.5","arch":"arm64",)"
              R"("detected_vendors":["akis","custom"],"sign_attempts_24h":4,"sign_success_24h":3,)"
              R"("last_error_codes":["pin_incorrect"]})");
}

TEST(Telemetry, SendsAtMostOncePer24HoursAndNeverWhileNotAllowed)
{
    Harness h;
    const auto t = h.make();
    t->sendIfDue();
    ASSERT_EQ(h.posts.size(), 1u);
    EXPECT_EQ(t->state().LastSentAt, std::optional(h.now));

    // 23 h 59 min after the send, the report is not yet due.
    h.now += 23h + 59min;
    t->sendIfDue();
    EXPECT_EQ(h.posts.size(), 1u);
    // At exactly 24 h the report is due, but a disabled report still sends nothing; once it is
    // enabled again, the same check posts.
    h.now += 1min;
    h.enabled = false;
    t->sendIfDue();
    EXPECT_EQ(h.posts.size(), 1u);
    h.enabled = true;
    t->sendIfDue();
    EXPECT_EQ(h.posts.size(), 2u);
}

TEST(Telemetry, AFailedReportChangesNothingAndIsRetriedWithTheSameCounters)
{
    LogCapture log;
    Harness h;
    const auto t = h.make();
    t->RecordSign(2, 1, "pin_incorrect");
    const telemetryState before = t->state();
    // The post fails. The state, LastSentAt included, must stay as it was, and the failure is only
    // logged at debug level.
    h.postResult = platform::fail("telemetry status 500");
    t->sendIfDue();
    EXPECT_EQ(t->state(), before);
    EXPECT_TRUE(log.has("debug", "general", "Kullanım istatistiği gönderilemedi", "telemetry status 500"));

    h.now += 1h;
    h.postResult = platform::ok();
    t->sendIfDue();
    ASSERT_EQ(h.posts.size(), 2u);
    // An hour later the report is due again because LastSentAt was never set, and it carries the
    // same counters and codes.
    EXPECT_EQ(h.posts[0].second, h.posts[1].second);
}

TEST(Telemetry, MarkSentSubtractsWhatTheReportCarriedAndKeepsTheRest)
{
    Harness h;
    const auto t = h.make();
    t->RecordSign(3, 2, "A");
    t->RecordSign(1, 0, "B");
    // The payload carries 4 attempts, 2 successes and the codes A and B.
    const std::optional<telemetryPayload> p = t->duePayload();
    ASSERT_TRUE(p.has_value());
    // Signs while the report is on its way.
    t->RecordSign(2, 1, "C");
    t->RecordSign(1, 0, "A");
    // After the two later signs the state is 7 attempts, 3 successes and codes B, C, A.
    // Subtracting 4 and 2 leaves 3 and 1, and the carried codes A and B are removed, so A goes
    // even though it was recorded again.
    t->markSent(*p);
    EXPECT_EQ(t->state().SignAttempts, 3);
    EXPECT_EQ(t->state().SignSuccesses, 1);
    EXPECT_EQ(t->state().ErrorCodes, (std::vector<std::string>{"C"}));

    // Counters never go below zero (the user cleared them meanwhile).
    t->clearCounts();
    t->markSent(*p);
    EXPECT_EQ(t->state().SignAttempts, 0);
    EXPECT_EQ(t->state().SignSuccesses, 0);
}

TEST(Telemetry, NothingIdentifyingReachesThePayloadOrTheStateFile)
{
    Harness h;
    h.vendors = {"akis"};
    const auto t = h.make();
    // Only codes are recorded; what a card error says (a name, a document) never is.
    t->RecordSign(1, 0, "pin_incorrect");
    const std::optional<telemetryPayload> p = t->duePayload();
    ASSERT_TRUE(p.has_value());
    // The member names are compared as a sorted list, so an added member fails the test.
    const nlohmann::json body = testsupport::parseJson(encodeJSON(*p));
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items())
        keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"arch", "detected_vendors", "helper_version", "install_id", "last_error_codes",
                                        "os", "os_version", "sign_attempts_24h", "sign_success_24h"}));
    // The install ID is random, not derived from the user or the machine.
    Harness sameMachine;
    EXPECT_NE(sameMachine.make()->state().InstallID, t->state().InstallID);
}

TEST(Telemetry, RunWaitsTenMinutesThenChecksHourly)
{
    Harness h;
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<std::chrono::milliseconds> waits;
    // Records each wait's duration and wakes the test thread. The first two waits return true at
    // once; the third blocks on the stop token and returns false once stopped.
    auto wait = [&](std::chrono::milliseconds d, std::stop_token stop) {
        std::unique_lock lock(mu);
        waits.push_back(d);
        cv.notify_all();
        // The third wait blocks until the task is stopped.
        if (waits.size() < 3)
            return true;
        // The predicate is always false, so only a stop request on the task's stop_token ends this
        // wait.
        cv.wait(lock, stop, [] { return false; });
        return false;
    };
    Telemetry::Operations ops;
    ops.now = [&] { return h.now; };
    std::atomic<int> posts{0};
    ops.post = [&](const std::string&, const std::string&) {
        ++posts;
        return platform::ok();
    };
    ops.osVersion = [] { return std::string(); };
    ops.wait = wait;
    // A default-constructed schedule: a first wait of 600 s and a period of 3600 s, as the
    // expected waits show.
    ops.schedule = TelemetrySchedule{};
    const auto t = NewTelemetry(h.path, [] { return true; }, ops);
    t->start([] { return std::vector<std::string>{"akis"}; });
    {
        std::unique_lock lock(mu);
        // Blocks under mu until the task has entered its third wait; the 10 s bound only keeps a
        // stuck task from hanging the test.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return waits.size() == 3; }));
    }
    t->stop(); // wakes the third wait and joins
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{600s, 3600s, 3600s}));
    // Two cycles ran, the second not due.
    EXPECT_EQ(posts, 1);
}

TEST(Telemetry, TheTestScheduleCanOnlyShortenTheWaits)
{
    struct Row {
        const char* first;
        const char* period;
        std::chrono::milliseconds wantFirst, wantPeriod;
    };
    // Values are milliseconds. In these rows a value is taken only when it is a positive number
    // that shortens the wait. For example, 900000 ms is 900 s, longer than the 600 s default, so
    // 600 s stays. Empty, negative and non-numeric text keep the defaults.
    const std::vector<Row> rows = {
        {"", "", 600s, 3600s},
        {"250", "1000", 250ms, 1000ms},
        {"900000", "9999999", 600s, 3600s},
        {"-5", "abc", 600s, 3600s},
    };
    for (const Row& r : rows) {
        ::setenv("TARVIKVX_TEST_TELEMETRY_FIRST_WAIT_MS", r.first, 1);
        ::setenv("TARVIKVX_TEST_TELEMETRY_PERIOD_MS", r.period, 1);
        const TelemetrySchedule s = telemetrySchedule();
        EXPECT_EQ(s.firstWait, r.wantFirst) << r.first;
        EXPECT_EQ(s.period, r.wantPeriod) << r.period;
    }
    ::unsetenv("TARVIKVX_TEST_TELEMETRY_FIRST_WAIT_MS");
    ::unsetenv("TARVIKVX_TEST_TELEMETRY_PERIOD_MS");
}

TEST(Telemetry, OsVersionKeepsOnlyAllowedCharactersAndAtMost40)
{
    // In these rows, letters, digits, space, dot, underscore and hyphen are kept. Parentheses,
    // newline, angle brackets, ampersand, quotes and the non-ASCII ü are dropped, and 51
    // characters are cut to the first 40.
    EXPECT_EQ(sanitizeOSVersion("14.5"), "14.5");
    EXPECT_EQ(sanitizeOSVersion("12 (bookworm)"), "12 bookworm");
    EXPECT_EQ(sanitizeOSVersion("22.04.3 LTS\n<script>&\"x\""), "22.04.3 LTSscriptx");
    EXPECT_EQ(sanitizeOSVersion("Sürüm_1-a"), "Srm_1-a");
    EXPECT_EQ(sanitizeOSVersion(std::string(50, 'a') + "b"), std::string(40, 'a'));
}

TEST(Telemetry, EndpointFromTheSiteUnlessTheEnvironmentGivesOne)
{
    ::unsetenv("TARVIKVX_TELEMETRY_URL");
    // Without the variable the built-in site URL is used; an empty value counts as unset.
    EXPECT_TRUE(telemetryEndpoint().ends_with("/api?action=HELPER_TELEMETRY"));
    ::setenv("TARVIKVX_TELEMETRY_URL", "", 1);
    EXPECT_TRUE(telemetryEndpoint().ends_with("/api?action=HELPER_TELEMETRY"));
    ::setenv("TARVIKVX_TELEMETRY_URL", "http://127.0.0.1:9/t", 1);
    EXPECT_EQ(telemetryEndpoint(), "http://127.0.0.1:9/t");
    ::unsetenv("TARVIKVX_TELEMETRY_URL");
}

// ---- postTelemetry against a local endpoint ---------------------------------------------------

struct Received {
    // Guards the lists, because the handler runs on the server's thread while the test reads them
    // after the request.
    std::mutex mu;
    std::vector<std::string> bodies;
    std::vector<std::string> contentTypes;
    std::vector<std::string> agents;
};

platform::http::Handler endpoint(Received& got, int status, std::string answer = {})
{
    // got is captured by reference, so the Received must outlive the server. The body is read up
    // to 1 MiB, and a failed read is recorded as <unreadable>.
    return [&got, status, answer](platform::http::ResponseWriter& w, platform::http::Request& r) {
        const auto body = r.readAll(1 << 20);
        {
            const std::lock_guard lock(got.mu);
            got.bodies.push_back(body ? *body : "<unreadable>");
            got.contentTypes.emplace_back(r.headers.get("Content-Type"));
            got.agents.emplace_back(r.headers.get("User-Agent"));
        }
        w.writeHeader(status);
        if (!answer.empty())
            (void)w.write(answer);
    };
}

TEST(PostTelemetry, SendsJsonWithTheUserAgentAndJudgesByStatus)
{
    struct Row {
        int status;
        std::string answer;
        std::optional<std::string> error;
    };
    // 500 and 301 both fail with the status in the error text; the 301 is not followed, since
    // exactly one request arrives.
    const std::vector<Row> rows = {
        {204, "", std::nullopt},
        {200, std::string(64 * 1024, 'x'), std::nullopt}, // read no further than 4096 bytes
        {500, "busy", "telemetry status 500"},
        {301, "", "telemetry status 301"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        Received got;
        TestServer server(endpoint(got, r.status, r.answer));
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api?action=HELPER_TELEMETRY";
        const platform::Status s = postTelemetry(url, R"({"a":1})");
        if (r.error) {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().text(), *r.error);
        } else {
            EXPECT_TRUE(s.has_value()) << s.error().text();
        }
        const std::lock_guard lock(got.mu);
        ASSERT_EQ(got.bodies.size(), 1u);
        EXPECT_EQ(got.bodies[0], R"({"a":1})");
        EXPECT_EQ(got.contentTypes[0], "application/json");
        EXPECT_EQ(got.agents[0], "TarviKvxHelper/" + std::string(kVersion));
    }
}

TEST(PostTelemetry, ATransportFailureIsAnError)
{
    // The server is destroyed when the lambda returns, so nothing from this test listens on that
    // port when the post is made.
    const int port = [] {
        TestServer s([](platform::http::ResponseWriter&, platform::http::Request&) {});
        return s.port();
    }();
    EXPECT_FALSE(postTelemetry("http://127.0.0.1:" + std::to_string(port) + "/", "{}").has_value());
    EXPECT_FALSE(postTelemetry("file:///etc/passwd", "{}").has_value());
}

TEST(PostTelemetry, A500IsRetriedAnHourLaterWithTheSameCountersAnd2xxCountsAsSent)
{
    Harness h;
    Received got;
    int status = 500;
    // With ops.post left unset, reports go over HTTP to this server through the endpoint given in
    // ops.
    TestServer server(
        [&](platform::http::ResponseWriter& w, platform::http::Request& r) { endpoint(got, status)(w, r); });
    Telemetry::Operations ops;
    ops.now = [&] { return h.now; };
    ops.osVersion = [] { return std::string("12"); };
    ops.endpoint = [&] { return "http://127.0.0.1:" + std::to_string(server.port()) + "/t"; };
    const auto t = NewTelemetry(h.path, [] { return true; }, ops);
    t->RecordSign(1, 1, "");
    t->sendIfDue();
    // After a 500 the counts stay and LastSentAt stays unset, so the report is due again an hour
    // later.
    EXPECT_EQ(t->state().SignAttempts, 1);
    EXPECT_FALSE(t->state().LastSentAt.has_value());

    h.now += 1h;
    status = 204; // the handler reads it only once a request arrives, after this write
    t->sendIfDue();
    // A 2xx answer counts as sent: the carried attempt is subtracted and LastSentAt becomes the
    // current time.
    EXPECT_EQ(t->state().SignAttempts, 0);
    EXPECT_EQ(t->state().LastSentAt, std::optional(h.now));
    const std::lock_guard lock(got.mu);
    ASSERT_EQ(got.bodies.size(), 2u);
    EXPECT_EQ(got.bodies[0], got.bodies[1]);
    EXPECT_NE(got.bodies[0].find(R"("sign_attempts_24h":1,"sign_success_24h":1)"), std::string::npos);
}

// ---- consent ------------------------------------------------------------------------------------

class TelemetryConsent : public ::testing::Test {
protected:
    // XDG_DATA_HOME is set before settingsPath() is read, so each test loads a prefs store from
    // its own empty folder and starts with the notice not yet shown.
    void SetUp() override
    {
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        setHelperPrefs(loadPrefsStore(settingsPath()));
    }
    void TearDown() override
    {
        setHelperPrefs(nullptr);
        ::unsetenv("XDG_DATA_HOME");
    }
    testsupport::TempDir home;
};

TEST_F(TelemetryConsent, AllowedOnlyAfterTheNoticeAndUntilTurnedOff)
{
    EXPECT_FALSE(telemetryNoticeShown());
    EXPECT_FALSE(telemetryAllowed());

    // Before the notice, signing changes nothing in the file and nothing is sent.
    std::vector<std::string> posts;
    Telemetry::Operations ops;
    ops.post = [&](const std::string&, const std::string& body) {
        posts.push_back(body);
        return platform::ok();
    };
    ops.osVersion = [] { return std::string(); };
    // No enabled function is passed, and the test expects consent then to follow
    // telemetryAllowed().
    const auto t = NewTelemetry(telemetryStatePath(), {}, ops);
    const std::string before = testsupport::readText(telemetryStatePath());
    t->RecordSign(1, 1, "");
    t->sendIfDue();
    EXPECT_EQ(testsupport::readText(telemetryStatePath()), before);
    EXPECT_TRUE(posts.empty());

    std::vector<std::pair<std::string, std::string>> shown;
    // Showing the notice turns consent on: afterwards telemetryNoticeShown and telemetryAllowed
    // are both true.
    showTelemetryNotice([&](std::string_view title, std::string_view message) {
        shown.emplace_back(title, message);
        return platform::ok();
    });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Anonim kullanım istatistiği");
    EXPECT_EQ(shown[0].second,
              "Günde bir kez sürüm, işletim sistemi, kart türü ve imza sayıları gönderilir; kişisel "
              "bilgi gönderilmez. Tray menüsünden kapatabilirsiniz.");
    EXPECT_TRUE(telemetryNoticeShown());
    EXPECT_TRUE(telemetryAllowed());
    t->RecordSign(1, 1, "");
    EXPECT_EQ(t->state().SignAttempts, 1);
    // Once is enough.
    showTelemetryNotice([&](std::string_view, std::string_view) {
        ADD_FAILURE() << "shown twice";
        return platform::ok();
    });

    // Turning telemetry off in the prefs withdraws consent, so the due report is not sent.
    HelperPrefs()->update([](userPrefs& p) { p.TelemetryOff = true; });
    EXPECT_FALSE(telemetryAllowed());
    t->sendIfDue();
    EXPECT_TRUE(posts.empty());
}

TEST_F(TelemetryConsent, ANoticeThatCannotBeShownIsTriedAgainNextTime)
{
    LogCapture log;
    // A notice that fails to show is logged as a warning and not marked shown, so the next call
    // shows it.
    showTelemetryNotice([](std::string_view, std::string_view) {
        return platform::fail("org.freedesktop.Notifications: not provided");
    });
    EXPECT_FALSE(telemetryNoticeShown());
    EXPECT_TRUE(log.has("warning", "ui", "Kullanım istatistiği bildirimi gösterilemedi",
                        "org.freedesktop.Notifications: not provided"));
    int shown = 0;
    showTelemetryNotice([&](std::string_view, std::string_view) {
        ++shown;
        return platform::ok();
    });
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(telemetryNoticeShown());
}

TEST_F(TelemetryConsent, NoNoticeWhileTurnedOff)
{
    // While telemetry is off, the notice is neither shown nor recorded as shown.
    HelperPrefs()->update([](userPrefs& p) { p.TelemetryOff = true; });
    showTelemetryNotice([](std::string_view, std::string_view) {
        ADD_FAILURE() << "shown while off";
        return platform::ok();
    });
    EXPECT_FALSE(telemetryNoticeShown());
}

} // namespace
} // namespace tarvikvx
