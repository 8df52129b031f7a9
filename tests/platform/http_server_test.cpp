// The server's wire behaviour over real loopback sockets: framing, keep-alive, limits, timeouts.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http_test_server.hpp"
#include "platform/http/response.hpp"
#include "support/http_client.hpp"

namespace tarvikvx::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::TestServer;
using testsupport::HttpConnection;

std::string get(std::string_view path, std::string_view extra = "")
{
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, extra);
}

// Echoes method, path and body.
void echo(ResponseWriter& w, Request& r)
{
    // Reads the whole body with a 1 MiB cap. A too-large error, as matched by errors::is, becomes
    // 413 and any other read failure becomes 400, with the error text sent as the body.
    auto body = r.readAll(1 << 20);
    if (!body) {
        w.writeHeader(errors::is(body.error(), errBodyTooLarge()) ? 413 : 400);
        (void)w.write(body.error().text());
        return;
    }
    // Fields are joined by single spaces, so a bodiless request yields a trailing space, as in
    // "GET /one ".
    w.header().set("Content-Type", "text/plain");
    (void)w.write(fmt::format("{} {} {}", r.method, r.path, *body));
}

// Three requests arrive in one write, and the POST is framed only by Content-Length: 3. Responses
// must come back in request order, each framed by its own Content-Length and without a Connection
// header, since 1.1 keeps alive by default.
TEST(HttpServer, KeepAliveServesPipelinedRequestsInOrder)
{
    TestServer srv(echo);
    HttpConnection c(srv.port());
    ASSERT_TRUE(c.connected());
    // If the server misread the POST body length, "abc" would be parsed as the start of the next
    // request and the third answer would be wrong.
    ASSERT_TRUE(c.send(get("/one") + "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + get("/three")));
    for (const char* expected : {"GET /one ", "POST /two abc", "GET /three "}) {
        auto r = c.readResponse();
        ASSERT_TRUE(r.has_value()) << expected;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, expected);
        // Compares the header with the received body size, so a wrong length would show here even
        // when the body looked right.
        EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
        EXPECT_FALSE(r->has("Connection"));
        EXPECT_TRUE(r->has("Date"));
    }
    // Still open for more.
    ASSERT_TRUE(c.send(get("/four")));
    auto r = c.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "GET /four ");
}

// HTTP/1.1 stays open unless the client sends Connection: close, while HTTP/1.0 closes unless it
// sends Connection: keep-alive. The expected Connection header matches the token the request sent,
// and is empty for the default cases.
TEST(HttpServer, ConnectionPersistenceFollowsVersionAndConnectionHeader)
{
    struct Case {
        const char* name;
        std::string request;
        bool staysOpen;
        const char* connectionHeader;
    };
    // Each case uses its own connection on one shared server, so a close in one case cannot affect
    // the next.
    const Case cases[] = {
        {"1.1 default", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", true, ""},
        {"1.1 close", "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, "close"},
        {"1.0 default", "GET /x HTTP/1.0\r\n\r\n", false, ""},
        {"1.0 keep-alive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
    };
    TestServer srv(echo);
    for (const auto& c : cases) {
        HttpConnection client(srv.port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        auto r = client.readResponse();
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->body, "GET /x ") << c.name;
        // The server repeats the client's Connection token rather than restating the default.
        EXPECT_EQ(r->header("Connection"), c.connectionHeader) << c.name;
        if (c.staysOpen) {
            ASSERT_TRUE(client.send(c.request)) << c.name;
            EXPECT_TRUE(client.readResponse().has_value()) << c.name;
        } else {
            // For the non-persistent cases the server itself must close the socket within 5 s
            // after answering.
            EXPECT_TRUE(client.waitClosed(5s)) << c.name;
        }
    }
}

// Output fully buffered when the handler returns is sent with Content-Length. A flush before
// returning, or the 100 KiB from /large even without a flush, switches to chunked encoding. 204
// gets neither header and refuses body bytes. HEAD gets GET's Content-Length with no body.
TEST(HttpServer, ResponseFramingDependsOnFlushStatusAndMethod)
{
    Router router;
    router.handle("/short", [](ResponseWriter& w, Request&) { (void)w.write("hello"); });
    // Writing nothing still produces 200 with Content-Length 0.
    router.handle("/nothing", [](ResponseWriter&, Request&) {});
    router.handle("/large", [](ResponseWriter& w, Request&) {
        for (int i = 0; i < 100; ++i)
            (void)w.write(std::string(1024, static_cast<char>('a' + i % 26)));
    });
    router.handle("/flushed", [](ResponseWriter& w, Request&) {
        (void)w.write("ab");
        (void)w.flush();
        (void)w.write("cd");
    });
    // Once 204 is chosen, any body write must fail.
    router.handle("/nocontent", [](ResponseWriter& w, Request&) {
        w.writeHeader(204);
        EXPECT_FALSE(w.write("x").has_value());
    });
    // A Content-Length set by the handler is kept even across a flush and caps the body. Here "ab"
    // plus "cd" fills the declared 4 bytes, so the fifth byte is refused and the response stays
    // unchunked.
    router.handle("/declared", [](ResponseWriter& w, Request&) {
        w.header().set("Content-Length", "4");
        (void)w.write("ab");
        (void)w.flush();
        (void)w.write("cd");
        EXPECT_FALSE(w.write("e").has_value());
    });
    TestServer srv(router.asHandler());

    struct Case {
        const char* path;
        const char* method;
        int status;
        bool chunked;
        std::string body;
        // The ternary in the last check maps a missing header to "-".
        const char* contentLength; // "-" when absent
    };
    // Rebuilds what /large writes: 100 blocks of 1024 copies of one letter cycling a to z, 102400
    // bytes in all.
    std::string large;
    for (int i = 0; i < 100; ++i)
        large += std::string(1024, static_cast<char>('a' + i % 26));
    const Case cases[] = {
        {"/short", "GET", 200, false, "hello", "5"},   {"/short", "HEAD", 200, false, "", "5"},
        {"/nothing", "GET", 200, false, "", "0"},      {"/large", "GET", 200, true, large, "-"},
        {"/flushed", "GET", 200, true, "abcd", "-"},   {"/nocontent", "GET", 204, false, "", "-"},
        {"/declared", "GET", 200, false, "abcd", "4"}, {"/missing", "GET", 404, false, "404 page not found\n", "19"},
    };
    // Every case runs on one connection, so a framing error in one answer would garble the next
    // case's response.
    HttpConnection c(srv.port());
    for (const auto& k : cases) {
        const std::string label = fmt::format("{} {}", k.method, k.path);
        ASSERT_TRUE(c.send(fmt::format("{} {} HTTP/1.1\r\nHost: h\r\n\r\n", k.method, k.path))) << label;
        // The flag tells the client the request was HEAD, so it reads no body despite the
        // Content-Length of 5.
        auto r = c.readResponse(std::string_view(k.method) == "HEAD");
        ASSERT_TRUE(r.has_value()) << label;
        EXPECT_EQ(r->status, k.status) << label;
        EXPECT_EQ(r->chunked, k.chunked) << label;
        EXPECT_EQ(r->body, k.body) << label;
        EXPECT_EQ(r->has("Content-Length") ? r->header("Content-Length") : "-", k.contentLength) << label;
    }
    // Every answer above kept the connection usable: nothing stray is left on it.
    EXPECT_TRUE(c.buffered().empty());
}

// The handler blocks on a Gate after its first flush. The client must already see the first event
// and chunked framing while handlerDone is still false, which shows flush puts bytes on the wire
// immediately. After the gate opens, the body arrives as exactly two chunks.
TEST(HttpServer, FlushedPiecesReachTheClientWhileTheHandlerRuns)
{
    Gate firstSeen;
    std::atomic<bool> handlerDone{false};
    TestServer srv([&](ResponseWriter& w, Request&) {
        w.header().set("Content-Type", "text/event-stream");
        (void)w.write("data: one\n\n");
        (void)w.flush();
        // Holds the handler until the test opens the gate, so nothing after the first flush can be
        // sent earlier.
        firstSeen.wait();
        (void)w.write("data: two\n\n");
        (void)w.flush();
        handlerDone = true;
    });
    HttpConnection c(srv.port());
    ASSERT_TRUE(c.send(get("/events")));
    ASSERT_TRUE(c.readUntil("data: one\n\n", 5s));
    EXPECT_FALSE(handlerDone.load());
    // buffered() holds the raw bytes read so far, including the response head.
    EXPECT_NE(c.buffered().find("Transfer-Encoding: chunked"), std::string::npos);
    firstSeen.open();
    auto r = c.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "data: one\n\ndata: two\n\n");
    EXPECT_EQ(r->chunks, 2);
}

// Each malformed head gets an error status with Connection: close, then the socket is closed, and
// the handler never runs. Transfer-Encoding must end in chunked, and may not be combined with
// Content-Length. The endless header line has no terminator, so the 431 must come from the byte
// count, not from waiting for the line to end.
TEST(HttpServer, MalformedRequestsAreRefusedAndClosed)
{
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    ServerLimits limits;
    // Caps the whole header block at 1024 bytes, so the 2000-byte and 4000-byte values exceed it.
    limits.maxHeaderBytes = 1024;
    const Case cases[] = {
        {"TE gzip without chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"TE identity", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", 400},
        {"chunked not last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"garbage", "NOT A REQUEST\r\n\r\n", 400},
        {"no host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"length and chunked", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", 400},
        {"unknown expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417},
        {"header over limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n", 431},
        {"endless header line", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4000, 'x'), 431},
    };
    // Atomic because the handler runs on server threads while the test thread reads the count.
    std::atomic<int> handled{0};
    TestServer srv(
        [&](ResponseWriter& w, Request&) {
            ++handled;
            (void)w.write("ok");
        },
        limits);
    for (const auto& k : cases) {
        HttpConnection c(srv.port());
        ASSERT_TRUE(c.send(k.bytes)) << k.name;
        auto r = c.readResponse();
        ASSERT_TRUE(r.has_value()) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name;
        EXPECT_EQ(r->header("Connection"), "close") << k.name;
        EXPECT_TRUE(c.waitClosed(5s)) << k.name;
    }
    // Zero shows every refusal happened before dispatch to the handler.
    EXPECT_EQ(handled.load(), 0);

    // Just under the limit is served.
    HttpConnection c(srv.port());
    // The head is 16 + 9 + 7 + 900 + 2 + 2 = 936 bytes, under the 1024-byte limit.
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(900, 'x') + "\r\n\r\n"));
    auto r = c.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
}

// Each bad input gets an error answer and a closed connection, and then a fresh connection still
// gets /health served. A Server is built directly here so a failure-log callback can be passed.
// The log is cleared before each case.
TEST(HttpServer, NoExceptionEndsTheServer)
{
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* logged; // a failure log entry containing this, or "" for none
    };
    const std::string big(70000, 'a'); // past what a header field can hold, well under the 1 MiB limit
    std::string cookies;
    // Twenty values of 4000 bytes joined with "; " make one Cookie field of over 80000 bytes,
    // though each single cookie is small.
    for (int i = 0; i < 20; ++i)
        cookies += fmt::format("{}c{}={}", i > 0 ? "; " : "", i, std::string(4000, 'v'));
    // The two trailer cases send the same bytes, and both must give 400. In one the handler reads
    // the body; in the other it never reads it, so the server must consume the body itself.
    const Case cases[] = {
        {"big field value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: " + big + "\r\n\r\n", 431, ""},
        {"65534-byte value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(65534, 'a') + "\r\n\r\n", 431, ""},
        {"big field name", "GET / HTTP/1.1\r\nHost: a\r\n" + big + ": x\r\n\r\n", 431, ""},
        {"twenty 4000-byte cookies", "GET / HTTP/1.1\r\nHost: a\r\nCookie: " + cookies + "\r\n\r\n", 431, ""},
        {"big trailer, body unread",
         "POST /skip HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n",
         400, ""},
        {"big trailer, body read",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n", 400,
         ""},
        {"handler throws", "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n", 500, "handler GET /throw: kaboom"},
    };
    // mu guards log, which the callback fills from server threads while the test thread clears and
    // searches it.
    std::mutex mu;
    std::vector<std::string> log;
    Router router;
    router.handle("/", echo);
    router.handle("/skip", [](ResponseWriter& w, Request&) { (void)w.write("not read"); });
    router.handle("/throw", [](ResponseWriter& w, Request&) {
        (void)w.write("half");
        throw std::runtime_error("kaboom");
    });
    router.handle("/health", [](ResponseWriter& w, Request&) { (void)w.write("ok"); });
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value());
    const auto port = listener->port();
    // The last constructor argument receives failure reports. A "handler GET /throw: kaboom" entry
    // is expected to reach it when a handler throws.
    Server server(std::move(*listener), router.asHandler(), ServerLimits{}, [&](std::string_view what) {
        const std::lock_guard lock(mu);
        log.emplace_back(what);
    });
    // serve blocks until shutdown, so it runs on its own thread and is joined only after shutdown
    // returns.
    std::thread serving([&] { (void)server.serve(); });
    for (const auto& k : cases) {
        {
            const std::lock_guard lock(mu);
            log.clear();
        }
        HttpConnection c(port);
        ASSERT_TRUE(c.send(k.bytes)) << k.name;
        auto r = c.readResponse();
        ASSERT_TRUE(r.has_value()) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name;
        EXPECT_TRUE(c.waitClosed(5s)) << k.name;
        {
            const std::lock_guard lock(mu);
            const bool found = std::any_of(log.begin(), log.end(), [&](const std::string& line) {
                return *k.logged != '\0' && line.find(k.logged) != std::string::npos;
            });
            EXPECT_EQ(found, *k.logged != '\0') << k.name;
        }
        // A new connection after each case shows the server still accepts and serves after the
        // failure.
        HttpConnection next(port);
        ASSERT_TRUE(next.send(get("/health"))) << k.name;
        auto h = next.readResponse();
        ASSERT_TRUE(h.has_value()) << k.name;
        EXPECT_EQ(h->body, "ok") << k.name;
    }
    // Shutdown must succeed within 5 s. Otherwise serve would not return and the join would block.
    ASSERT_TRUE(server.shutdown(5s).has_value());
    serving.join();
}

// The header limit counts the bytes from the request line to the blank line inclusive. A request
// of exactly that size is served and one byte more gets 431. Blank lines before a request line are
// skipped rather than treated as malformed.
TEST(HttpServer, HeaderLimitIsExactAndEmptyLinesBeforeARequestAreSkipped)
{
    // A request whose header block (request line to the empty line) is exactly `size` bytes.
    const auto requestOfSize = [](std::size_t size) {
        // The request line and Host line take 16 + 9 = 25 bytes. Two bytes are always reserved for
        // the final blank line.
        std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
        int i = 0;
        // Adds "X-Fi: " fields, each value capped at 60000 bytes. When the room left cannot hold
        // another field with at least one value byte, the remainder is inserted as 'b's before the
        // last line's CRLF. For size 100, room is 73, so X-F0 gets a 65-byte value and the head
        // reaches 98 + 2 = 100.
        while (head.size() + 2 < size) {
            const std::size_t room = size - 2 - head.size();
            const std::string name = fmt::format("X-F{}: ", i++);
            const std::size_t overhead = name.size() + 2;
            // The overhead is the field name plus its CRLF. For "X-F0: " that is 8, so any room
            // under 9 is padded into the previous line instead.
            if (room < overhead + 1) { // too little room for another field: grow the last value
                head.insert(head.size() - 2, std::string(room, 'b'));
                break;
            }
            head += name + std::string(std::min<std::size_t>(room - overhead, 60000), 'a') + "\r\n";
        }
        return head + "\r\n";
    };
    TestServer srv(echo);
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // The default limit, probed at exactly that size and one byte over.
    const std::size_t limit = ServerLimits{}.maxHeaderBytes;
    // The last two cases put empty lines, including a bare LF, before an ordinary GET.
    const Case cases[] = {
        {"exactly the limit", requestOfSize(limit), 200},
        {"one byte over", requestOfSize(limit + 1), 431},
        {"leading CRLF", "\r\n" + get("/lead"), 200},
        {"several leading empty lines", "\r\n\r\n\n" + get("/lead"), 200},
    };
    // Confirms the builder is byte-exact; otherwise the 200 and 431 pair would not sit on the
    // limit.
    ASSERT_EQ(requestOfSize(limit).size(), limit);
    ASSERT_EQ(requestOfSize(limit + 1).size(), limit + 1);
    for (const auto& k : cases) {
        HttpConnection c(srv.port());
        ASSERT_TRUE(c.send(k.bytes)) << k.name;
        auto r = c.readResponse();
        ASSERT_TRUE(r.has_value()) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name;
    }
    // Split into small writes the limit is the same.
    for (const auto& [size, status] : {std::pair{limit, 200}, std::pair{limit + 1, 431}}) {
        HttpConnection c(srv.port());
        const std::string bytes = requestOfSize(size);
        // Sends at most 100000 bytes per write, so a larger head arrives over several sends and
        // the limit must hold across reads.
        for (std::size_t at = 0; at < bytes.size(); at += 100000)
            ASSERT_TRUE(c.send(std::string_view(bytes).substr(at, 100000)));
        auto r = c.readResponse();
        ASSERT_TRUE(r.has_value()) << size;
        EXPECT_EQ(r->status, status) << size;
    }
}

// Three timeouts are shortened to make slow clients visible. The header timeout closes a half-sent
// head and a connection that sends nothing. The idle timeout closes a kept-alive connection after
// its response. The request timeout fails a handler's body read that stalls.
TEST(HttpServer, SlowAndIdleConnectionsAreClosed)
{
    ServerLimits limits;
    limits.headerTimeout = 300ms;
    limits.idleTimeout = 300ms;
    limits.requestTimeout = 600ms;
    std::atomic<bool> bodyFailed{false};
    TestServer srv(
        [&](ResponseWriter& w, Request& r) {
            auto body = r.readAll(1 << 20);
            bodyFailed = !body.has_value();
            (void)w.write("done");
        },
        limits);

    // Half a header, then nothing: closed without an answer.
    HttpConnection stalled(srv.port());
    // The head stops without its blank line, so only the header timeout can end the connection.
    ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nHost: a\r\n"));
    EXPECT_TRUE(stalled.waitClosed(5s));
    // The close comes with no response bytes at all.
    EXPECT_TRUE(stalled.buffered().empty());

    // A connection that never sends anything is closed too.
    HttpConnection silent(srv.port());
    EXPECT_TRUE(silent.waitClosed(5s));

    // Served once, then idle: closed after the idle limit.
    HttpConnection idle(srv.port());
    ASSERT_TRUE(idle.send(get("/")));
    ASSERT_TRUE(idle.readResponse().has_value());
    // The close comes after the idle limit, since a response was already read.
    EXPECT_TRUE(idle.waitClosed(5s));

    // A body that stops arriving fails the handler's read at the whole-request limit.
    HttpConnection slowBody(srv.port());
    // Declares 10 body bytes but sends 3, so readAll waits until the whole-request limit of 600
    // ms.
    ASSERT_TRUE(slowBody.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
    auto r = slowBody.readResponse();
    ASSERT_TRUE(r.has_value());
    // The handler still answered after its read failed, and then the connection was closed.
    EXPECT_TRUE(bodyFailed.load());
    EXPECT_TRUE(slowBody.waitClosed(5s));
}

// setBodyLimit(10) lowers the cap for this request below readAll's 1 MiB. Exactly 10 bytes pass
// and 11 fail as too large, both with Content-Length and with chunked framing. In the chunked case
// the 6 + 5 bytes cross the limit inside the second chunk.
TEST(HttpServer, BodyLimitIsAMarkerTheHandlerCanTellApart)
{
    TestServer srv([](ResponseWriter& w, Request& r) {
        // Must be called before reading, since it limits what readAll will accept.
        r.setBodyLimit(10);
        auto body = r.readAll(1 << 20);
        if (!body) {
            w.writeHeader(errors::is(body.error(), errBodyTooLarge()) ? 413 : 400);
            return;
        }
        (void)w.write(*body);
    });
    struct Case {
        std::string bytes;
        int status;
        std::string body;
    };
    // The refused cases expect an empty body, because writeHeader alone writes no bytes.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789", 200, "0123456789"},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n0123456789X", 413, ""},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789X\r\n0\r\n\r\n", 413,
         ""},
    };
    for (const auto& k : cases) {
        HttpConnection c(srv.port());
        ASSERT_TRUE(c.send(k.bytes));
        auto r = c.readResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, k.status) << k.bytes;
        EXPECT_EQ(r->body, k.body);
    }
}

// The client sends the next piece only after the handler has seen the previous bytes. This shows
// read returns partial chunk data as it arrives instead of waiting for whole chunks. Chunk
// extensions and trailers are consumed, and a pipelined request after the body is still served. A
// non-hex chunk size fails the read and closes the connection.
TEST(HttpServer, ChunkedRequestBodyArrivingInPieces)
{
    // Hands each piece the handler reads to the test, so the next piece is sent only after it.
    std::mutex mu;
    std::condition_variable cv;
    std::string seen;
    // Waits up to 10 s for seen to contain text, and returns false on timeout.
    const auto waitSeen = [&](std::string_view text) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return seen.find(text) != std::string::npos; });
    };
    Router router;
    router.handle("/up", [&](ResponseWriter& w, Request& r) {
        std::string body;
        char piece[64];
        for (;;) {
            // Fills up to 64 bytes and returns the count. Zero marks the end of the body and an
            // error marks malformed framing.
            auto n = r.read(piece);
            if (!n) {
                w.writeHeader(400);
                return;
            }
            if (*n == 0)
                break;
            body.append(piece, *n);
            {
                const std::lock_guard lock(mu);
                // Publishes everything read so far under mu before notifying, so waitSeen can
                // match across piece boundaries.
                seen = body;
            }
            cv.notify_all();
        }
        (void)w.write("POST /up " + body);
    });
    router.handle("/after", echo);
    TestServer srv(router.asHandler());
    HttpConnection c(srv.port());
    // The chunk declares 5 bytes but only "hel" is sent, and the handler must receive those 3
    // bytes without the rest.
    ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhel"));
    ASSERT_TRUE(waitSeen("hel"));
    ASSERT_TRUE(c.send("lo\r\n"));
    ASSERT_TRUE(waitSeen("hello"));
    // The trailer line and the pipelined GET follow the last chunk in the same send.
    ASSERT_TRUE(c.send("6\r\n world\r\n0\r\nTrailer: x\r\n\r\n" + get("/after")));
    auto r = c.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "POST /up hello world");
    auto after = c.readResponse();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "GET /after ");

    // "zz" is not a hex chunk size, so the handler's read fails and it writes 400.
    HttpConnection bad(srv.port());
    ASSERT_TRUE(bad.send("POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"));
    auto br = bad.readResponse();
    ASSERT_TRUE(br.has_value());
    EXPECT_EQ(br->status, 400);
    EXPECT_TRUE(bad.waitClosed(5s));
}

// With Expect: 100-continue, the server sends the interim 100 only when the handler starts reading
// the body, and the client holds the body until it arrives. A handler that answers without reading
// gets no 100 sent. Its response then carries Connection: close, because the uninvited body's
// bytes would otherwise sit on the connection.
TEST(HttpServer, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody)
{
    Router router;
    router.handle("/read", echo);
    router.handle("/ignore", [](ResponseWriter& w, Request&) { w.writeHeader(403); });
    TestServer srv(router.asHandler());

    HttpConnection c(srv.port());
    ASSERT_TRUE(c.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // The body is sent only after the interim line arrives, as a client waiting for the invitation
    // would do.
    ASSERT_TRUE(c.readUntil("HTTP/1.1 100 Continue\r\n\r\n", 5s));
    ASSERT_TRUE(c.send("data"));
    // readResponse returns the interim 100 as a response of its own before the final answer.
    auto interim = c.readResponse();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    auto r = c.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "POST /read data");

    // A handler that answers without reading never invites the body; the connection cannot be reused.
    HttpConnection refused(srv.port());
    // The body is never sent, so the server cannot tell whether it is coming.
    ASSERT_TRUE(refused.send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    auto rr = refused.readResponse();
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(rr->status, 403);
    EXPECT_EQ(rr->header("Connection"), "close");
    EXPECT_TRUE(refused.waitClosed(5s));
}

// A body the handler never reads is discarded so the connection can continue. The 1000-byte body
// is skipped, and the pipelined GET behind it gets its own answer. A declared 10000000-byte body
// is not skipped: the answer says Connection: close and the socket is closed.
TEST(HttpServer, UnreadBodyIsDrainedUpToALimit)
{
    TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ignored body"); });
    HttpConnection small(srv.port());
    // The GET behind the body is served only if the server skipped exactly the 1000 declared
    // bytes.
    ASSERT_TRUE(
        small.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x') + get("/")));
    for (int i = 0; i < 2; ++i) {
        auto r = small.readResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has("Connection"));
    }

    // Only 300 KiB of the declared body is sent, yet the answer still comes, so the server does
    // not wait for the full declared length.
    HttpConnection big(srv.port());
    ASSERT_TRUE(
        big.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\n" + std::string(300 * 1024, 'x')));
    auto r = big.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(big.waitClosed(5s));
}

// The write timeout is 200 ms and the handler sleeps 400 ms between flushes. Clearing the deadline
// lets /forever finish. /limited, sent next on the same connection, fails its late write, and its
// client never sees the final chunk.
TEST(HttpServer, HandlerDeadlinesOverrideTheWriteLimitForOneRequest)
{
    ServerLimits limits;
    limits.writeTimeout = 200ms;
    std::atomic<bool> lateWriteFailed{false};
    Router router;
    // Builds the streaming handler, optionally clearing its write deadline first.
    auto stream = [&](bool removeDeadline) {
        // removeDeadline is captured by value, while lateWriteFailed is captured by reference.
        return [&, removeDeadline](ResponseWriter& w, Request&) {
            if (removeDeadline) {
                EXPECT_TRUE(w.setWriteDeadline(TimePoint{}).has_value());
            }
            (void)w.write("first;");
            (void)w.flush();
            std::this_thread::sleep_for(400ms);
            auto st = w.write("second;");
            // Flushes only if the write succeeded, so either failure is recorded.
            if (st)
                st = w.flush();
            lateWriteFailed = !st.has_value();
        };
    };
    router.handle("/forever", stream(true));
    router.handle("/limited", stream(false));
    router.handle("/quick", [](ResponseWriter& w, Request&) { (void)w.write("quick"); });
    // Runs the router with the shortened write limit.
    TestServer srv(router.asHandler(), limits);

    HttpConnection c(srv.port());
    ASSERT_TRUE(c.send(get("/forever")));
    auto r = c.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "first;second;");
    EXPECT_FALSE(lateWriteFailed.load());
    // The next request on the connection has the normal limit again.
    ASSERT_TRUE(c.send(get("/limited")));
    // Waits 3 s for a normal, non-HEAD response. Failing means the chunked body was cut off before
    // its final chunk.
    EXPECT_FALSE(c.readResponse(false, 3s).has_value()); // cut off: no final chunk
    EXPECT_TRUE(lateWriteFailed.load());
    EXPECT_TRUE(c.closedByPeer());
}

} // namespace
} // namespace tarvikvx::platform::http

namespace tarvikvx::platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpConnection;

// At the connection cap a newcomer takes the place of a waiting connection; only when every
// connection is being served is it refused.
TEST(HttpServerCap, IdleAndSlowConnectionsMakeRoomBusyOnesDoNot)
{
    // The cap of three places lets one newcomer fill the server.
    ServerLimits limits;
    limits.maxConnections = 3;
    limits.headerTimeout = 60s; // nobody leaves by the clock here
    limits.requestTimeout = 60s;
    // Counts handlers currently held in /hold. It is atomic because server threads change it while
    // the test polls.
    std::atomic<int> running{0};
    testing::Gate release;
    testing::TestServer srv(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/hold") {
                ++running;
                // Times out after 10 s, so held handlers end even if the gate is never opened.
                release.wait(10s);
            }
            (void)w.write("ok");
        },
        limits);
    const auto request = [&](std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\n", path); };
    // connectionLimit reports the configured cap.
    ASSERT_EQ(srv.server().connectionLimit(), 3u);

    // Three places are taken in different states: one sends nothing, one has sent half a head, and
    // one has been served and waits for its next request.
    HttpConnection idle(srv.port());
    HttpConnection slow(srv.port());
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHo"));
    HttpConnection served(srv.port());
    ASSERT_TRUE(served.send(request("/")));
    ASSERT_TRUE(served.readResponse().has_value());
    std::this_thread::sleep_for(100ms); // a worker keeps it a moment for a next request, then it waits parked

    // Full: the keep-alive connection waiting for its next request goes, before the one sending its
    // head and the new one that has sent nothing yet.
    HttpConnection newcomer(srv.port());
    // The newcomer is served even though all three places were taken.
    ASSERT_TRUE(newcomer.send(request("/")));
    ASSERT_TRUE(newcomer.readResponse().has_value());
    // The parked keep-alive connection is the one closed to make room.
    EXPECT_TRUE(served.waitClosed(5s));
    EXPECT_FALSE(slow.waitClosed(200ms));
    EXPECT_FALSE(idle.waitClosed(200ms));
    // Making room by closing the parked connection counts as one in refusedConnections.
    EXPECT_EQ(srv.server().refusedConnections(), 1u);
    // Closing all three frees the places before the next scenario.
    newcomer.close();
    idle.close();
    slow.close();

    // Every place taken by a request in progress: the newcomer is turned away at once.
    std::vector<std::unique_ptr<HttpConnection>> holding;
    // Each /hold request keeps its handler blocked, so all three places are serving.
    for (int i = 0; i < 3; ++i) {
        holding.push_back(std::make_unique<HttpConnection>(srv.port()));
        ASSERT_TRUE(holding.back()->send(request("/hold")));
    }
    // Polls for up to about 5 s until all three handlers have started.
    for (int i = 0; i < 500 && running.load() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(running.load(), 3);
    // The newcomer arrives when every place is serving, so no place can be freed for it.
    HttpConnection turnedAway(srv.port());
    (void)turnedAway.send(request("/"));
    // The newcomer is closed without any response bytes.
    EXPECT_TRUE(turnedAway.waitClosed(5s));
    EXPECT_FALSE(turnedAway.readResponse(false, 100ms).has_value());
    // Opening the gate lets the held handlers finish, so each held connection gets its answer.
    release.open();
    for (auto& c : holding)
        EXPECT_TRUE(c->readResponse().has_value());
}

} // namespace
} // namespace tarvikvx::platform::http
