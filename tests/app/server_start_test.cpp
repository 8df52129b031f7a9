/*
 * Exercises the startup layer against a real loopback port. StartServer takes a Config and
 * ServerExtensions, calls prepare once before it binds, and calls onServerCreated only after the
 * bind succeeds. Each test then sends HTTP requests and checks the route table, the CORS and Host
 * guards, and a clean shutdown. Other tests cover serverLimits' environment overrides,
 * chooseMode's command-line dispatch, and how ShutdownOnce, makeShutdownOperation and
 * publishShutdownHook stop a running server exactly once. LogCapture collects log output so
 * messages and categories can be checked afterwards.
 */
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/server.hpp"
#include "app/startup.hpp"
#include "platform/http/response.hpp"
#include "smartlog/logger.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace tarvikvx {
namespace {

namespace http = platform::http;
using testsupport::freePort;
using testsupport::httpRequest;
using testsupport::HttpResponse;
using testsupport::LogCapture;

Config configOnFreePort()
{
    // Everything except the port keeps its default, so each test gets the normal limits and routes
    // on a port that freePort reported as unused.
    Config c = defaultConfig();
    c.Port = freePort();
    return c;
}

TEST(StartServer, ServesTheRouteTableBehindBothGuards)
{
    LogCapture log;
    const Config cfg = configOnFreePort();
    ServerExtensions ext;
    int prepared = 0;
    int created = 0;
    // prepare must receive the very Config given to StartServer. An empty PreparedRoutes leaves
    // only the routes StartServer installs itself.
    ext.prepare = [&](const Config& c) {
        ++prepared;
        EXPECT_EQ(c.Port, cfg.Port);
        return PreparedRoutes{};
    };
    ext.onServerCreated = [&](http::Server&) { ++created; };
    // The result is truthy on success and dereferences to the server; on failure error().text()
    // holds the reason, which is streamed into the assertion message.
    auto started = StartServer(cfg, ext);
    ASSERT_TRUE(started) << started.error().text();
    auto& server = *started;
    EXPECT_EQ(server->address(), "127.0.0.1:" + std::to_string(cfg.Port));
    // Both hooks ran exactly once for one successful start.
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(created, 1);
    const int port = cfg.Port;
    const std::string origin = "https://tarvikvx.example";

    // Bodies are compared byte for byte, including the trailing newline.
    EXPECT_EQ(httpRequest(port, "GET", "/api/health").body, "{\"status\":\"ok\",\"version\":\"1.0.6\"}\n");
    EXPECT_EQ(httpRequest(port, "GET", "/api/readers").body, "[]\n");
    EXPECT_EQ(httpRequest(port, "GET", "/api/local-import/abc123").status, 404);
    const HttpResponse status = httpRequest(port, "GET", "/api/status");
    EXPECT_EQ(status.status, 200);
    // With an empty PreparedRoutes, vendorsLoaded and readerCount are both 0, and the configured
    // port is echoed back.
    EXPECT_EQ(status.body,
              "{\"serviceRunning\":true,\"vendorsLoaded\":0,\"readerCount\":0,\"version\":\"1.0.6\","
              "\"port\":" +
                  std::to_string(port) + "}\n");
    EXPECT_EQ(httpRequest(port, "GET", "/api/logs").status, 200);
    // The path exists but only for GET, so POST gets 405 rather than the catch-all 404.
    EXPECT_EQ(httpRequest(port, "POST", "/api/logs").status, 405);

    const HttpResponse missing = httpRequest(port, "GET", "/api/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");

    // The preflight is answered with 204, the echoed origin and an empty body even though no
    // handler exists for the path. CORS therefore answers before routing.
    const HttpResponse preflight = httpRequest(port, "OPTIONS", "/api/nothing", {{"Origin", origin}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(preflight.body, "");

    // The Host check is outside the CORS layer: a foreign Host is refused even for a preflight.
    const HttpResponse foreign = httpRequest(port, "OPTIONS", "/api/health",
                                             {{"Host", "evil.example:" + std::to_string(port)}, {"Origin", origin}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_FALSE(foreign.hasHeader("Access-Control-Allow-Origin"));

    // shutdown takes a deadline and reports whether it finished within it.
    ASSERT_TRUE(server->shutdown(std::chrono::seconds(5)));
    // The port is free again and ending by shutdown is not reported as a failure.
    EXPECT_TRUE(http::Listener::bind("127.0.0.1", static_cast<std::uint16_t>(port)));
    // No captured message may be the unexpected-stop message that a failing server would log.
    for (const std::string& m : log.messages())
        EXPECT_NE(m, "HTTP sunucusu beklenmedik şekilde durdu");
}

TEST(StartServer, ATakenPortGivesTheListenErrorAfterTheDriversLoaded)
{
    // Port 0 lets the system pick a port. Keeping holder alive holds that port for the whole test,
    // so StartServer's own bind must fail.
    auto holder = http::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(holder);
    Config cfg = defaultConfig();
    cfg.Port = holder->port();
    bool prepared = false;
    bool created = false;
    ServerExtensions ext;
    ext.prepare = [&](const Config&) {
        prepared = true;
        return PreparedRoutes{};
    };
    ext.onServerCreated = [&](http::Server&) { created = true; };
    const auto started = StartServer(cfg, ext);
    ASSERT_FALSE(started);
    const std::string prefix = "listen 127.0.0.1:" + std::to_string(cfg.Port) + ": ";
    EXPECT_TRUE(started.error().text().starts_with(prefix)) << started.error().text();
    EXPECT_GT(started.error().text().size(), prefix.size());
    // The underlying error stays attached as cause(), so callers can inspect it beyond the text.
    ASSERT_NE(started.error().cause(), nullptr); // the cause stays recognisable
    // prepare runs before the bind and onServerCreated only after it succeeds, so a taken port
    // still runs prepare but never reports a created server.
    EXPECT_TRUE(prepared);
    EXPECT_FALSE(created);
}

TEST(ServerLimits, TestVariablesOnlyShortenTheLimits)
{
    ::setenv("TARVIKVX_TEST_HEADER_TIMEOUT_MS", "200", 1);
    ::setenv("TARVIKVX_TEST_IDLE_TIMEOUT_MS", "999999999", 1); // longer than normal: ignored
    ::setenv("TARVIKVX_TEST_WRITE_TIMEOUT_MS", "abc", 1);      // not a number: ignored
    // serverLimits reads the variables when called, so it is called before they are removed.
    const http::ServerLimits l = serverLimits();
    ::unsetenv("TARVIKVX_TEST_HEADER_TIMEOUT_MS");
    ::unsetenv("TARVIKVX_TEST_IDLE_TIMEOUT_MS");
    ::unsetenv("TARVIKVX_TEST_WRITE_TIMEOUT_MS");
    // "200" is shorter than the 5 s default and is taken. The idle value is longer than the 120 s
    // default and is dropped, and "abc" does not parse, so the write timeout stays at 60 s.
    EXPECT_EQ(l.headerTimeout, std::chrono::milliseconds(200));
    EXPECT_EQ(l.requestTimeout, std::chrono::seconds(30));
    EXPECT_EQ(l.writeTimeout, std::chrono::seconds(60));
    EXPECT_EQ(l.idleTimeout, std::chrono::seconds(120));
    // 1 << 20 is 1048576 bytes of headers.
    EXPECT_EQ(l.maxHeaderBytes, 1u << 20);
    // After the variables are removed a new call returns the 5 s default again, so nothing was
    // cached.
    EXPECT_EQ(serverLimits().headerTimeout, std::chrono::seconds(5));
}

TEST(ChooseMode, DispatchRules)
{
    using V = std::vector<std::string>;
    struct Case {
        V args;
        Mode mode;
        std::string detail;
    } cases[] = {
        {{}, Mode::ordinary, ""},
        {{"--apply-update", "/tmp/job.json"}, Mode::applyUpdate, "/tmp/job.json"},
        {{"--apply-update", "/tmp/job.json", "extra"}, Mode::applyUpdate, "/tmp/job.json"},
        {{"--apply-update"}, Mode::ordinary, ""},
        {{"--APPLY-UPDATE", "x"}, Mode::ordinary, ""},
        {{"--shell", "open", "/tmp/a.kvx"}, Mode::shell, "/tmp/a.kvx"},
        {{"--shell", "sign", "/tmp/a.kvx"}, Mode::shell, "/tmp/a.kvx"},
        {{"--shell", "verify", "/tmp/a.kvx"}, Mode::shell, "/tmp/a.kvx"},
        {{"--shell", "open"}, Mode::ordinary, ""},
        {{"--shell", "open", "/a", "/b"}, Mode::ordinary, ""},
        {{"--shell", "Open", "/a"}, Mode::ordinary, ""},
        {{"--shell", "print", "/a"}, Mode::ordinary, ""},
        {{"/a", "--shell", "open"}, Mode::ordinary, ""},
        {{"--verbose"}, Mode::ordinary, ""},
    };
    // The cases pin down the rules. "--apply-update" must come first and be followed by a path,
    // and extra arguments after it are ignored. "--shell" needs exactly an intent and a file, with
    // the intent being lowercase open, sign or verify. Flags are case-sensitive, and anything else
    // falls back to ordinary.
    for (const Case& c : cases) {
        const ModeChoice m = chooseMode(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(m.mode, c.mode) << joined;
        if (c.mode == Mode::applyUpdate)
            EXPECT_EQ(m.jobPath, c.detail) << joined;
        if (c.mode == Mode::shell) {
            EXPECT_EQ(m.file, c.detail) << joined;
            // The intent is the second argument copied as given.
            EXPECT_EQ(m.intent, c.args[1]) << joined;
        }
    }
}

TEST(ShutdownOperation, RunsOnceForConcurrentCallersWhoWaitForIt)
{
    std::atomic<int> runs = 0;
    std::atomic<bool> finished = false;
    ShutdownOnce once([&] {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    });
    std::atomic<int> sawUnfinished = 0;
    {
        // The jthreads join when this block ends, so all four callers have returned before the
        // final once() below.
        std::vector<std::jthread> callers;
        for (int i = 0; i < 4; ++i)
            callers.emplace_back([&] {
                once();
                // A caller that got back before the single run finished would count here. Zero
                // shows that concurrent callers wait for that run.
                if (!finished)
                    ++sawUnfinished;
            });
    }
    // A call after completion returns without running the function again, so runs stays 1.
    once();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawUnfinished, 0);
}

TEST(ShutdownOperation, LogsAroundTheServerShutdownAndTheHookIsPublishedOnce)
{
    LogCapture log;
    // The hook is process-wide state, and this test expects it to be empty until
    // publishShutdownHook runs.
    EXPECT_FALSE(shutdownHook()); // nothing published yet
    ServerExtensions noDrivers;
    noDrivers.prepare = [](const Config&) { return PreparedRoutes{}; };
    auto started = StartServer(configOnFreePort(), noDrivers);
    ASSERT_TRUE(started);
    // The server moves into a shared_ptr because makeShutdownOperation shares ownership of it.
    const std::shared_ptr<RunningServer> server(std::move(*started));
    const auto op = makeShutdownOperation(server);
    publishShutdownHook(op);
    // Reading the hook twice still finds it, so reading does not consume it.
    EXPECT_TRUE(shutdownHook());
    EXPECT_TRUE(shutdownHook());
    (*op)();
    // Running the operation logs exactly two messages in order, one before and one after the
    // server stops, and every entry has the "startup" category.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Kapanış başlatıldı", "Durduruldu"}));
    for (const auto& e : log.entries())
        EXPECT_EQ(e.Category, "startup");
}

} // namespace
} // namespace tarvikvx
