// The foundation of the helper as a user's machine sees it: the real executable in a folder of its
// own with appsettings.json beside it, a temporary HOME, HTTP over the loopback interface, signals.

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/server.hpp"
#include "smartlog/rotating_writer.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"
#include "support/text_search.hpp"

namespace tarvikvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HelperOptions;
using testsupport::HelperProcess;
using testsupport::httpRequest;
using testsupport::HttpResponse;

// The exact bytes every health reply must carry, trailing newline included; the version in it is
// the same one the status body and the first log line are compared with below.
const std::string kHealthBody = "{\"status\":\"ok\",\"version\":\"1.0.6\"}\n";
// Accepted under the default origins, and refused once a configuration names its own
// AllowedOrigins list.
const std::string kSiteOrigin = "https://tarvikvx.example";

// Fills in the shared free-port settings only when the caller gave none, so a caller can still
// pass args or env; an appsettings that is set, even to an empty string, is kept as it is.
HelperProcess startOnFreePort(HelperOptions o = {})
{
    if (!o.appsettings)
        o.appsettings = testsupport::kSettingsOnFreePort;
    return HelperProcess::start(std::move(o));
}

TEST(Foundation, HealthHostCheckAndCorsOverRealHttp)
{
    HelperProcess h = startOnFreePort();
    const int port = h.port();
    const std::string p = std::to_string(port);

    // The health route answers every method the same way, with 200 and the same JSON body, whereas
    // /api/status refuses POST with 405 further down.
    for (const char* method : {"GET", "POST", "DELETE"}) {
        const HttpResponse r = httpRequest(port, method, "/api/health");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, kHealthBody) << method;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << method;
    }
    // Only the lower-case name or the IPv4 literal, each with the helper's own port, passes the
    // Host check.
    for (const std::string& host : {"localhost:" + p, "127.0.0.1:" + p})
        EXPECT_EQ(httpRequest(port, "GET", "/api/health", {{"Host", host}}).status, 200) << host;
    // Each Host here differs from an accepted one in a single way (no port, letter case, the IPv6
    // loopback, a foreign name), and each gets 403 with no body, so the comparison is exact.
    for (const std::string& host : {std::string("localhost"), "LOCALHOST:" + p, "[::1]:" + p, "evil.example:" + p}) {
        const HttpResponse r = httpRequest(port, "GET", "/api/health", {{"Host", host}});
        EXPECT_EQ(r.status, 403) << host;
        EXPECT_EQ(r.body, "") << host;
    }

    // A listed origin is echoed back with the method and header allow-lists; Vary: Origin tells
    // caches that the reply depends on that header.
    const HttpResponse allowed = httpRequest(port, "GET", "/api/health", {{"Origin", kSiteOrigin}});
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), kSiteOrigin);
    EXPECT_EQ(allowed.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(allowed.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(allowed.header("Vary"), "Origin");
    // Origins are compared as exact strings: a trailing slash or an upper-case host turns the same
    // site into an unknown one, which is refused with 403 and no body.
    for (const std::string& origin : {kSiteOrigin + "/", std::string("https://TARVIKVX.example")}) {
        const HttpResponse r = httpRequest(port, "GET", "/api/health", {{"Origin", origin}});
        EXPECT_EQ(r.status, 403) << origin;
        EXPECT_EQ(r.body, "") << origin;
    }
    // Without an Origin header the request still succeeds, but no CORS header is added.
    const HttpResponse noOrigin = httpRequest(port, "GET", "/api/health");
    EXPECT_FALSE(noOrigin.hasHeader("Access-Control-Allow-Origin"));

    // The path need not exist: an OPTIONS request from a default origin gets 204 and the CORS
    // headers all the same.
    const HttpResponse preflight = httpRequest(port, "OPTIONS", "/no/such/path", {{"Origin", "http://localhost:4200"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://localhost:4200");
    EXPECT_EQ(preflight.header("Vary"), "Origin");

    // Card drivers that the machine's p11-kit files announce are loaded too; the count is the one the
    // helper logged at start. None of them holds a card here.
    const std::string log = h.logText();
    // Element 1 of the match is the captured count. It goes into the expected status body in place
    // of a fixed number, because the modules this machine announces change it.
    const auto drivers = testsupport::searchFirst(log, "Toplam aktif sürücü: ([0-9]+)");
    ASSERT_TRUE(drivers) << log;
    const HttpResponse status = httpRequest(port, "GET", "/api/status");
    // The updater exists once the server listens; its first check is 90 seconds away.
    EXPECT_EQ(status.body,
              "{\"serviceRunning\":true,\"vendorsLoaded\":" + (*drivers)[1] +
                  ",\"readerCount\":0,\"version\":\"1.0.6\",\"port\":" + p + ",\"update\":{\"state\":\"idle\"}}\n");
    // The status route serves only GET.
    EXPECT_EQ(httpRequest(port, "POST", "/api/status").status, 405);
    EXPECT_EQ(h.stop(), 0);
}

TEST(Foundation, SecondHelperOnTheSamePortFailsAndSigtermEndsTheFirstCleanly)
{
    HelperProcess first = startOnFreePort();
    HelperOptions second;
    // The second helper is given the first one's port as a literal instead of the placeholder, so
    // it cannot listen. waitHealthy is off because it never becomes healthy.
    second.appsettings = R"({"TarviKvxService":{"Port":)" + std::to_string(first.port()) + "}}";
    second.waitHealthy = false;
    HelperProcess other = HelperProcess::start(std::move(second));
    // It exits with status 1. The logged technical text names the address and port; the system's
    // error text after "listen …: " is left unchecked.
    EXPECT_EQ(other.waitExit(20s), 1);
    const std::string otherLog = other.logText();
    EXPECT_NE(otherLog.find("ERROR [startup] HTTP sunucu başlatılamadı (technical: listen 127.0.0.1:" +
                            std::to_string(first.port()) + ": "),
              std::string::npos)
        << otherLog;
    // The first one still answers.
    EXPECT_EQ(httpRequest(first.port(), "GET", "/api/health").body, kHealthBody);

    // SIGTERM must take the orderly shutdown: the begin line comes before the stopped line,
    // nothing unexpected is logged, and no card-driver call is still running when the process
    // exits.
    EXPECT_EQ(first.stop(SIGTERM), 0);
    const std::string log = first.logText();
    const auto began = log.find("INFO  [startup] Kapanış başlatıldı");
    const auto ended = log.find("INFO  [startup] Durduruldu");
    ASSERT_NE(began, std::string::npos) << log;
    ASSERT_NE(ended, std::string::npos) << log;
    EXPECT_LT(began, ended);
    EXPECT_EQ(log.find("beklenmedik"), std::string::npos);
    EXPECT_EQ(log.find("Kart sürücüsü çağrısı bitmeden çıkılıyor"), std::string::npos) << log;
    // The port is free again.
    EXPECT_EQ(httpRequest(first.port(), "GET", "/api/health", {}, {}, 2s).status, 0);
}

TEST(Foundation, DeletingTheProgramShutsTheHelperDownAndEndsItWithStatusZero)
{
    HelperProcess h = startOnFreePort();
    // Removing the executable while the helper runs makes it stop itself; 40 s leaves room for
    // four of the ten-second checks and the shutdown.
    fs::remove(h.executable());
    // The program's presence is looked at every ten seconds.
    EXPECT_EQ(h.waitExit(40s), 0);
    const std::string log = h.logText();
    const auto noticed = log.find("App silindi, kendini kaldırıyor");
    ASSERT_NE(noticed, std::string::npos) << log;
    // The stopped line is searched for only after the notice, so the shutdown must follow the
    // detection in the log.
    EXPECT_NE(log.find("Durduruldu", noticed), std::string::npos) << log;
    EXPECT_EQ(log.find("Kart sürücüsü çağrısı bitmeden çıkılıyor"), std::string::npos) << log;
}

TEST(Foundation, SigintAlsoEndsWithStatusZero)
{
    HelperProcess h = startOnFreePort();
    // SIGINT must also end with status 0 and reach the stopped line.
    EXPECT_EQ(h.stop(SIGINT), 0);
    EXPECT_NE(h.logText().find("Durduruldu"), std::string::npos);
}

TEST(Foundation, LogRouteKeepsTheLast200AndTheFileStartsWithTheStartLine)
{
    HelperProcess h = startOnFreePort();
    // Right after start the ring holds the two start-up entries (the 200-entry window itself is
    // covered by the route's own tests).
    const HttpResponse first = httpRequest(h.port(), "GET", "/api/logs");
    ASSERT_EQ(first.status, 200);
    const nlohmann::json entries = testsupport::parseJson(first.body);
    ASSERT_TRUE(entries.is_array());
    // Driver discovery may log between the two start-up entries; find them by message.
    const auto find = [&](const std::string& message) {
        for (const auto& e : entries)
            if (e["userMessage"] == message)
                return e;
        ADD_FAILURE() << "no entry " << message << " in " << first.body;
        return nlohmann::json::object();
    };
    const nlohmann::json started = find("Tarvi KVX Helper başladı");
    const nlohmann::json listening = find("HTTP sunucu çalışıyor");
    // The start entry must be the oldest in the ring, just as it must be the first line of the log
    // file checked below.
    EXPECT_EQ(entries[0], started); // the first entry of the real log
    EXPECT_EQ(started["category"], "startup");
    EXPECT_EQ(started["level"], "info");
    EXPECT_EQ(started["technical"], "version=1.0.6 logPath=" + h.logPath().string());
    EXPECT_EQ(listening["category"], "http");
    EXPECT_EQ(listening["technical"], "addr=127.0.0.1:" + std::to_string(h.port()));
    // The fraction is optional and, when present, must end in a non-zero digit, so trailing zeros
    // are dropped: "…T10:00:00.5Z" passes and "…T10:00:00.50Z" does not. The zone is Z or a
    // numeric offset.
    const std::string rfc3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))";
    for (const auto& e : entries)
        EXPECT_TRUE(testsupport::matchWhole(e["time"].get<std::string>(), rfc3339)) << e["time"];

    // Unlike the ring's times, the file line always has exactly three fraction digits and ends in
    // Z. INFO is followed by two spaces, which gives it the width of ERROR plus one space.
    const std::string line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  \[startup\] Tarvi KVX Helper başladı \(technical: version=1\.0\.6 logPath=.*\))");
    const std::string log = h.logText();
    EXPECT_TRUE(testsupport::matchWhole(log.substr(0, log.find('\n')), line)) << log;
    EXPECT_EQ(h.stop(), 0);
}

TEST(Foundation, AFullLogAtStartRotatesIntoATimestampedBackupAndAFourthBackupDropsTheOldest)
{
    const fs::path logRel = fs::path(".local") / "state" / "TarviKvx" / "helper.log";
    HelperOptions o;
    o.appsettings = testsupport::kSettingsOnFreePort;
    // 5 MiB of filler makes the existing log full, so start-up moves it aside before writing the
    // start line. Its size is compared with the rotated backup's size further down.
    const std::string full(5 * 1024 * 1024, 'x');
    o.homeFiles.emplace_back(logRel, full);
    // Three earlier backups from the last few days, oldest first.
    std::vector<std::string> older;
    // Built with the same naming the writer uses, so the three names sort oldest first; older[0]
    // is the backup that must go once the rotation adds a fourth.
    for (int daysAgo : {3, 2, 1})
        older.push_back(smartlog::RotatingWriter::backupPath(
                            "helper.log", std::chrono::system_clock::now() - std::chrono::hours(24 * daysAgo))
                            .filename()
                            .string());
    for (const auto& n : older)
        o.homeFiles.emplace_back(logRel.parent_path() / n, "old");
    HelperProcess h = HelperProcess::start(std::move(o));
    const fs::path dir = h.logPath().parent_path();

    // The start line went into a new, small helper.log.
    EXPECT_LT(fs::file_size(h.logPath()), 4096u);
    EXPECT_NE(h.logText().find("Tarvi KVX Helper başladı"), std::string::npos);

    // Clean-up runs in the background: wait for it to settle.
    std::set<std::string> backups;
    // Up to 250 polls 20 ms apart, about five seconds, until exactly three backups remain and the
    // oldest planted one is gone.
    for (int i = 0; i < 250; ++i) {
        backups.clear();
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "helper.log")
                backups.insert(e.path().filename().string());
        if (backups.size() == 3 && !backups.contains(older[0]))
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(backups.contains(older[0]));
    // The one backup that is not among the planted names is the one made from the full log; it
    // must keep all of its bytes.
    std::string rotated;
    for (const auto& b : backups)
        if (std::find(older.begin(), older.end(), b) == older.end())
            rotated = b;
    ASSERT_FALSE(rotated.empty());
    // Colons in the time are replaced by dashes and the milliseconds are kept, e.g.
    // helper-2020-01-02T03-04-05.678.log.
    EXPECT_TRUE(testsupport::matchWhole(rotated, R"(helper-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")) << rotated;
    EXPECT_EQ(fs::file_size(dir / rotated), full.size());
    EXPECT_EQ(h.stop(), 0);
}

struct ConfigCase {
    const char* name;
    std::optional<std::string> appsettings; // nullopt: no file
    int exitStatus;                         // -1: starts and listens
    const char* logNeedle;
};

TEST(Foundation, ConfigurationEdgeCases)
{
    // Keys match whatever their letter case. Ports outside 0–65535 and empty or cut-off JSON each
    // end with status 1. An exitStatus of -1 marks the cases that must start and serve.
    const ConfigCase cases[] = {
        {"lower-case keys", std::string(R"({"tarvikvxservice":{"port":{PORT}}})"), -1, nullptr},
        {"upper-case keys", std::string(R"({"TARVIKVXSERVICE":{"PORT":{PORT},"ALLOWEDORIGINS":[]}})"), -1, nullptr},
        {"port 65536", std::string(R"({"TarviKvxService":{"Port":65536}})"), 1,
         "geçersiz port 65536: 0-65535 aralığında olmalı)"},
        {"port -1", std::string(R"({"TarviKvxService":{"Port":-1}})"), 1,
         "geçersiz port -1: 0-65535 aralığında olmalı)"},
        {"empty file", std::string(""), 1, "Yapılandırma dosyası okunamadı"},
        {"malformed", std::string("{\"TarviKvxService\":"), 1, "Yapılandırma dosyası okunamadı"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        HelperOptions o;
        o.appsettings = c.appsettings;
        // Only the cases that are expected to listen wait for health; the failing ones are awaited
        // with waitExit instead.
        o.waitHealthy = c.exitStatus < 0;
        HelperProcess h = HelperProcess::start(std::move(o));
        if (c.exitStatus < 0) {
            EXPECT_EQ(httpRequest(h.port(), "GET", "/api/health").body, kHealthBody);
            // Each listening case still echoes an origin from the default list.
            const HttpResponse r = httpRequest(h.port(), "GET", "/api/health", {{"Origin", "http://localhost:83"}});
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:83");
            EXPECT_EQ(h.stop(), 0);
            continue;
        }
        EXPECT_EQ(h.waitExit(20s), c.exitStatus);
        const std::string log = h.logText();
        // Every failing case logs the same read-error line, naming the appsettings.json beside the
        // executable. logNeedle then pins the particular cause, such as the out-of-range message
        // for port 65536.
        EXPECT_NE(log.find("ERROR [startup] Yapılandırma dosyası okunamadı (technical: path=" +
                           (h.executable().parent_path() / "appsettings.json").string() + " err="),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.logNeedle), std::string::npos) << log;
    }
}

TEST(Foundation, OwnOriginsReplaceTheDefaults)
{
    HelperProcess h = startOnFreePort(
        {.appsettings = R"({"TarviKvxService":{"Port":{PORT},"AllowedOrigins":["https://a.example"]}})"});
    EXPECT_EQ(httpRequest(h.port(), "GET", "/api/health", {{"Origin", "https://a.example"}}).status, 200);
    EXPECT_EQ(httpRequest(h.port(), "GET", "/api/health", {{"Origin", kSiteOrigin}}).status, 403);
    EXPECT_EQ(h.stop(), 0);
}

TEST(Foundation, NoFileOrANullMemberListensOnTheDefaultPortWithTheDefaultOrigins)
{
    // A missing file and a null TarviKvxService member both fall back to port 31443; a Port under
    // the unrelated X member is not used.
    for (const std::optional<std::string>& settings :
         {std::optional<std::string>{}, std::optional<std::string>(R"({"TarviKvxService":null,"X":{"Port":1}})")}) {
        SCOPED_TRACE(settings.value_or("(no file)"));
        // Only possible while nothing else on this machine holds 31443.
        if (!platform::http::Listener::bind("127.0.0.1", 31443))
            GTEST_SKIP() << "port 31443 is in use";
        HelperProcess h = HelperProcess::start({.appsettings = settings, .waitHealthy = false});
        if (!h.waitHealthy(20s)) {
            if (h.logText().find("HTTP sunucu başlatılamadı") != std::string::npos)
                GTEST_SKIP() << "port 31443 was taken meanwhile";
            FAIL() << h.logText() << h.stderrText();
        }
        EXPECT_EQ(h.port(), 31443);
        for (const char* origin : {"https://tarvikvx.example", "http://localhost:83", "http://localhost:4200"})
            EXPECT_EQ(httpRequest(31443, "GET", "/api/health", {{"Origin", origin}}).status, 200) << origin;
        // localhost:8080 is not among the defaults, so it is refused.
        EXPECT_EQ(httpRequest(31443, "GET", "/api/health", {{"Origin", "http://localhost:8080"}}).status, 403);
        EXPECT_EQ(h.stop(), 0);
    }
}

TEST(Foundation, ModesThatAreNotBuiltYet)
{
    // The update-application mode says so and fails without opening the log.
    HelperProcess update = HelperProcess::start({.appsettings = testsupport::kSettingsOnFreePort,
                                                 .args = {"--apply-update", "/nonexistent/job.json"},
                                                 .waitHealthy = false});
    EXPECT_EQ(update.waitExit(20s), 1);
    EXPECT_FALSE(update.stderrText().empty());
    EXPECT_FALSE(fs::exists(update.logPath()));

    // "--apply-update" alone and a malformed shell request start an ordinary helper.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--apply-update"}, std::vector<std::string>{"--shell", "print", "/tmp/x.kvx"}}) {
        HelperProcess h = startOnFreePort({.args = args});
        EXPECT_EQ(httpRequest(h.port(), "GET", "/api/health").body, kHealthBody);
        EXPECT_EQ(h.stop(), 0);
    }
}

TEST(Foundation, LogSetupFailureExitsWithStatusOne)
{
    // A file where the log folder should be.
    HelperProcess h = HelperProcess::start({.appsettings = testsupport::kSettingsOnFreePort,
                                            .env = {{"XDG_STATE_HOME", "/dev/null/state"}},
                                            .waitHealthy = false});
    EXPECT_EQ(h.waitExit(20s), 1);
    EXPECT_TRUE(h.stderrText().starts_with("log setup failed: ")) << h.stderrText();
}

TEST(Foundation, ShortenedHeaderTimeoutClosesASilentConnection)
{
    HelperProcess h = startOnFreePort({.env = {{"TARVIKVX_TEST_HEADER_TIMEOUT_MS", "300"}}});
    const auto begin = std::chrono::steady_clock::now();
    // Half a request line, then silence: the server closes well before the test's own 10 s limit.
    const std::string got = testsupport::rawExchange(h.port(), "GET /api/health HTTP/1.1\r\n", 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
    // The half request never gets a 200 reply; got holds only what the server sent before it
    // closed the connection, possibly nothing.
    EXPECT_EQ(got.find("200 OK"), std::string::npos);
    EXPECT_EQ(h.stop(), 0);
}

} // namespace
} // namespace tarvikvx
