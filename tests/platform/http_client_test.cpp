// The HTTP client against the real loopback server.

#include "platform/http/client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/response.hpp"
#include "platform/http_test_server.hpp"

namespace tarvikvx::platform::http {
namespace {

using testing::Gate;
using testing::TestServer;
using namespace std::chrono_literals;

std::string urlOf(const TestServer& s, std::string_view pathAndQuery)
{
    return "http://127.0.0.1:" + std::to_string(s.port()) + std::string(pathAndQuery);
}

struct Seen {
    std::mutex mu;
    std::string method, target, body;
    Headers headers;
};

TEST(HttpClient, PostsTheBodyWithItsHeadersAndReadsTheAnswer)
{
    Seen seen;
    TestServer server([&](ResponseWriter& w, Request& r) {
        auto body = r.readAll(64 << 20);
        {
            const std::lock_guard lock(seen.mu);
            seen.method = r.method;
            seen.target = r.target;
            seen.headers = r.headers;
            seen.body = body ? *body : "<unreadable>";
        }
        w.header().set("X-Answer", "yes");
        writeJSON(w, 201, "{\"ok\":true}\n");
    });

    std::string payload(3 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 131 % 251);

    ClientRequest req;
    req.method = "POST";
    req.url = urlOf(server, "/up?a=1&b=x+y");
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.body = payload;
    req.direct = true;
    const Result<ClientResponse> r = fetch(req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(r->headers.get("X-Answer"), "yes");
    EXPECT_EQ(r->headers.get("content-type"), "application/json");

    const std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/up?a=1&b=x+y");
    EXPECT_EQ(seen.headers.get("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(seen.headers.has("Origin"));
    EXPECT_TRUE(seen.body == payload) << "body of " << seen.body.size() << " bytes differs";
}

TEST(HttpClient, ReadsAtMostTheLimitOfTheAnswer)
{
    const std::string big(1 << 20, 'x');
    TestServer server([&](ResponseWriter& w, Request&) {
        w.writeHeader(200);
        (void)w.write(big);
    });
    for (const std::size_t limit : {std::size_t{0}, std::size_t{4096}, big.size() - 1, big.size(), big.size() + 1}) {
        ClientRequest req;
        req.url = urlOf(server, "/big");
        req.maxBodyBytes = limit;
        req.direct = true;
        const Result<ClientResponse> r = fetch(req);
        ASSERT_TRUE(r) << limit << ": " << r.error().text();
        EXPECT_EQ(r->status, 200) << limit;
        EXPECT_EQ(r->body.size(), std::min(limit, big.size())) << limit;
        EXPECT_EQ(r->truncated, limit < big.size()) << limit;
    }
}

TEST(HttpClient, SinkTakesTheBodyAndItsErrorStopsTheTransfer)
{
    const std::string big(256 << 10, 'y');
    TestServer server([&](ResponseWriter& w, Request&) { (void)w.write(big); });

    std::string collected;
    ClientRequest req;
    req.url = urlOf(server, "/");
    req.direct = true;
    req.sink = [&](std::string_view piece) {
        collected.append(piece);
        return ok();
    };
    const Result<ClientResponse> r = fetch(req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(collected, big);

    req.sink = [](std::string_view) -> Status { return fail("disk full"); };
    const Result<ClientResponse> failed = fetch(req);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("disk full"), std::string::npos) << failed.error().text();
}

TEST(HttpClient, TransportFailuresAreErrorsWithoutTheQuery)
{
    // A port nobody listens on: connection refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port); // bound, not listening: refuses connections

    ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/x?name=secret-name.kvx";
    req.direct = true;
    const Result<ClientResponse> r = fetch(req);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Post \"http://127.0.0.1:" + std::to_string(port) + "/api/x\": "))
        << r.error().text();
    EXPECT_EQ(r.error().text().find("secret-name"), std::string::npos);

    ClientRequest other;
    other.method = "PUT";
    other.url = "http://127.0.0.1:1/";
    EXPECT_FALSE(fetch(other));
    other.method = "GET";
    other.url = "file:///etc/passwd";
    EXPECT_FALSE(fetch(other));
}

// The address is parsed before anything is sent: user information and addresses the caller's rule
// refuses never reach a server, and the error text carries no credentials.
TEST(HttpClient, RefusedAddressesSendNothing)
{
    std::atomic<int> arrivals{0};
    TestServer server([&](ResponseWriter& w, Request&) {
        ++arrivals;
        w.writeHeader(204);
    });
    const std::string port = std::to_string(server.port());

    ClientRequest req;
    req.direct = true;
    req.url = "http://x:secret@127.0.0.1:" + port + "/";
    const Result<ClientResponse> withUser = fetch(req);
    ASSERT_FALSE(withUser);
    EXPECT_EQ(withUser.error().text(),
              "Get \"http://127.0.0.1:" + port + "/\": address: user information is not allowed");

    req.url = urlOf(server, "/");
    req.allowed = [](const Address& a) { return a.port == 1; };
    const Result<ClientResponse> ruled = fetch(req);
    ASSERT_FALSE(ruled);
    EXPECT_TRUE(ruled.error().text().ends_with(": address not allowed")) << ruled.error().text();
    EXPECT_EQ(arrivals.load(), 0);

    req.allowed = [&](const Address& a) { return isLoopbackHTTP(a, server.port()); };
    const Result<ClientResponse> passed = fetch(req);
    ASSERT_TRUE(passed) << passed.error().text();
    EXPECT_EQ(passed->status, 204);
    EXPECT_EQ(arrivals.load(), 1);
}

TEST(HttpClient, TimeLimitAndStopEndAHangingAnswer)
{
    Gate release;
    std::atomic<int> arrivals{0};
    TestServer server([&](ResponseWriter& w, Request& r) {
        ++arrivals;
        w.writeHeader(200);
        (void)w.flush();
        // Hold the answer open until the test is done with it (or the client goes away).
        while (!release.isOpen() && !r.cancellation().cancelled())
            std::this_thread::sleep_for(5ms);
    });

    ClientRequest req;
    req.url = urlOf(server, "/hang");
    req.direct = true;
    req.timeout = 300ms;
    const Result<ClientResponse> timed = fetch(req);
    ASSERT_FALSE(timed);
    EXPECT_NE(timed.error().text().find("timed out"), std::string::npos) << timed.error().text();

    std::stop_source stop;
    req.timeout = 60s;
    req.stop = stop.get_token();
    std::atomic<bool> done{false};
    Result<ClientResponse> stopped = fail("not run");
    std::thread caller([&] {
        stopped = fetch(req);
        done = true;
    });
    // Stop only once the request is being answered, so the transfer itself is what ends.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (arrivals.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    stop.request_stop();
    caller.join();
    EXPECT_TRUE(done.load());
    release.open();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(errors::is(stopped.error(), errClientStopped())) << stopped.error().text();
}

// Redirects followed where admitted (the updater's use): each hop checked, a refused hop or one too
// many is an error, only a 200 answer's body kept when asked, a POST continued as GET after 302/303.
TEST(HttpClient, FollowsOnlyAdmittedRedirects)
{
    TestServer other([](ResponseWriter& w, Request&) { writeJSON(w, 200, "elsewhere\n"); }, {}, "127.0.0.2");
    Seen seen;
    TestServer server([&](ResponseWriter& w, Request& r) {
        {
            const std::lock_guard lock(seen.mu);
            seen.method = r.method;
            seen.headers = r.headers;
        }
        const auto redirect = [&](int status, const std::string& to) {
            w.header().set("Location", to);
            w.writeHeader(status);
            (void)w.write("redirect body");
        };
        const std::string self = "http://127.0.0.1:" + std::to_string(server.port());
        if (r.path == "/target")
            (void)w.write("moved here");
        else if (r.path == "/hop")
            redirect(302, self + "/target");
        else if (r.path == "/see-other")
            redirect(303, self + "/target");
        else if (r.path == "/keep")
            redirect(307, self + "/target");
        else if (r.path == "/loop")
            redirect(307, self + "/loop");
        else if (r.path == "/away")
            redirect(301, "http://127.0.0.2:" + std::to_string(other.port()) + "/x");
        else if (r.path == "/with-user")
            redirect(302, "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/target");
        else
            writeJSON(w, 500, "error page\n");
    });
    const auto sameServer = [&](const Address& a) { return isLoopbackHTTP(a, server.port()); };

    struct Case {
        const char* name;
        std::string path;
        int maxRedirects;
        bool admitSameServer;
        int status;                      // 0: an error
        std::string body;                // or the error's end
        std::string lastMethod = "POST"; // as the last server hop saw it
    };
    const std::vector<Case> cases = {
        {"followed (a POST continues as GET)", "/hop", 10, true, 200, "moved here", "GET"},
        {"303 turns the POST into a GET", "/see-other", 10, true, 200, "moved here", "GET"},
        {"307 keeps the POST", "/keep", 10, true, 200, "moved here", "POST"},
        {"not following: the redirect is the answer", "/hop", 0, false, 302, "redirect body"},
        {"no redirect admitted", "/hop", 10, false, 0, "/target refused"},
        {"other host refused", "/away", 10, true, 0, "/x refused"},
        {"user information refused", "/with-user", 10, true, 0, "user information is not allowed"},
        {"loop", "/loop", 3, true, 0, "stopped after 3 redirects"},
        {"error page kept out", "/missing", 10, true, 500, ""},
    };
    for (const Case& c : cases) {
        ClientRequest req;
        req.method = "POST";
        req.body = "payload";
        req.url = urlOf(server, c.path);
        req.direct = true;
        req.userAgent = "TestAgent/1";
        req.maxRedirects = c.maxRedirects;
        req.bodyOnlyOnOK = c.maxRedirects > 0;
        if (c.admitSameServer)
            req.redirectAllowed = sameServer;
        const Result<ClientResponse> r = fetch(req);
        if (c.status == 0) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().text().ends_with(c.body)) << c.name << ": " << r.error().text();
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->body, c.body) << c.name;
        const std::lock_guard lock(seen.mu);
        EXPECT_EQ(seen.method, c.lastMethod) << c.name;
        EXPECT_EQ(seen.headers.get("User-Agent"), "TestAgent/1") << c.name;
    }
}

TEST(HttpClient, HttpsNeedsTLS)
{
    // The server drops the handshake it cannot read as a request head soon, so the client's error
    // comes from that rather than from its own time limit.
    TestServer server([](ResponseWriter& w, Request&) { (void)w.write("plain"); },
                      ServerLimits{.headerTimeout = 200ms});
    ClientRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    req.direct = true;
    req.timeout = 10s;
    EXPECT_FALSE(fetch(req)); // a plain server on that port does not pass
}

} // namespace
} // namespace tarvikvx::platform::http
