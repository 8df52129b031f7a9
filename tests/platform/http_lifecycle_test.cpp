// Cancellation, graceful shutdown and the listening port's lifetime.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http_test_client.hpp"
#include "http_test_server.hpp"

namespace tarvikvx::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RawClient;
using testing::TestServer;

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

bool waitCancelled(const Request& r, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!r.cancellation().cancelled() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return r.cancellation().cancelled();
}

TEST(HttpLifecycle, ClientHangUpCancelsTheRunningRequest)
{
    Gate started;
    std::promise<CancelCause> cause;
    TestServer srv([&](ResponseWriter& w, Request& r) {
        started.open();
        waitCancelled(r, 10s);
        cause.set_value(r.cancellation().cause());
        (void)w.write("too late");
    });
    {
        RawClient c(srv.port());
        ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"));
        ASSERT_TRUE(started.wait());
    }
    auto f = cause.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), CancelCause::canceled);
}

TEST(HttpLifecycle, ClientGoneMidBodyFailsTheReadAndCancels)
{
    std::promise<std::pair<bool, CancelCause>> seen;
    TestServer srv([&](ResponseWriter&, Request& r) {
        const auto body = r.readAll(1 << 20);
        seen.set_value({body.has_value(), r.cancellation().cause()});
    });
    {
        RawClient c(srv.port());
        ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
        std::this_thread::sleep_for(50ms);
    }
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    const auto [read, cause] = f.get();
    EXPECT_FALSE(read);
    EXPECT_EQ(cause, CancelCause::canceled);
}

TEST(HttpLifecycle, PipelinedRequestIsNotMistakenForAHangUp)
{
    std::atomic<int> calls{0};
    std::atomic<bool> firstCancelled{false};
    TestServer srv([&](ResponseWriter& w, Request& r) {
        if (calls++ == 0) {
            std::this_thread::sleep_for(200ms); // the next request arrives meanwhile
            firstCancelled = r.cancellation().cancelled();
        }
        (void)w.write("ok");
    });
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(kGet));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.send(kGet));
    ASSERT_TRUE(c.readResponse().has_value());
    ASSERT_TRUE(c.readResponse().has_value()); // the second request's bytes were left for it
    EXPECT_FALSE(firstCancelled.load());
    EXPECT_EQ(calls.load(), 2);
}

TEST(HttpLifecycle, ShutdownClosesIdleConnectionsWaitsForBusyOnesAndRunsActions)
{
    Gate started;
    Gate release;
    std::atomic<bool> sawCancel{false};
    TestServer srv([&](ResponseWriter& w, Request& r) {
        if (r.path == "/busy") {
            started.open();
            sawCancel = waitCancelled(r, 10s);
            release.wait();
        }
        (void)w.write("finished");
    });
    Gate actionRan;
    srv.server().onShutdown([&] { actionRan.open(); });

    RawClient idle(srv.port());
    ASSERT_TRUE(idle.send(kGet));
    ASSERT_TRUE(idle.readResponse().has_value());
    RawClient busy(srv.port());
    ASSERT_TRUE(busy.send("GET /busy HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(started.wait());

    auto stopped = std::async(std::launch::async, [&] { return srv.stop(10s); });
    EXPECT_TRUE(idle.waitClosed(5s));
    EXPECT_TRUE(actionRan.wait(5s));
    for (int i = 0; i < 200 && !sawCancel; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(sawCancel.load());
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout); // still waiting for the busy request
    // Nobody new gets in meanwhile.
    RawClient late(srv.port());
    EXPECT_FALSE(late.connected() && late.send(kGet) && late.readResponse(false, 300ms).has_value());

    release.open();
    auto r = busy.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "finished");
    EXPECT_EQ(r->header("Connection"), "close");
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(stopped.get().has_value());
    ASSERT_TRUE(srv.served().has_value());
    ASSERT_FALSE(srv.served()->has_value());
    EXPECT_TRUE(errors::is(srv.served()->error(), errServerClosed()));
}

TEST(HttpLifecycle, ShutdownReportsABusyRequestThatOutlivesTheDeadline)
{
    Gate started;
    Gate release;
    TestServer srv([&](ResponseWriter& w, Request&) {
        started.open();
        release.wait(); // ignores cancellation
        (void)w.write("x");
    });
    // The action outlives the deadline on a thread of its own, so it owns what it waits on.
    auto slowAction = std::make_shared<Gate>();
    srv.server().onShutdown([slowAction] { slowAction->wait(); });
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(kGet));
    ASSERT_TRUE(started.wait());

    const auto st = srv.stop(150ms);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "context deadline exceeded");
    EXPECT_TRUE(errors::is(st.error(), errShutdownDeadline()));
    release.open();
    slowAction->open();
    EXPECT_TRUE(c.readResponse().has_value()); // left running, it still completes
}

TEST(HttpLifecycle, PortIsExclusiveWhileServingAndFreeAfterShutdown)
{
    auto srv = std::make_unique<TestServer>([](ResponseWriter&, Request&) {});
    const auto port = srv->port();
    auto second = Listener::bind("127.0.0.1", port);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().text().find("bind"), std::string::npos);

    // A connection that came and went leaves the port in TIME_WAIT; it must still be reusable.
    {
        RawClient c(port);
        ASSERT_TRUE(c.send(kGet));
        ASSERT_TRUE(c.readResponse().has_value());
    }
    ASSERT_TRUE(srv->stop().has_value());
    auto again = Listener::bind("127.0.0.1", port);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(again->port(), port);
    EXPECT_EQ(again->address(), "127.0.0.1:" + std::to_string(port));
    srv.reset();

    EXPECT_FALSE(Listener::bind("not-an-ip", 0).has_value());
}

TEST(HttpLifecycle, ServeAfterShutdownAndDestructionWithoutShutdown)
{
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value());
    Server server(std::move(*listener), [](ResponseWriter&, Request&) {});
    ASSERT_TRUE(server.shutdown(1s).has_value());
    auto st = server.serve();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::is(st.error(), errServerClosed()));

    // Destroying a serving server with a connection open neither hangs nor crashes.
    auto l2 = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l2.has_value());
    const auto port = l2->port();
    Gate started;
    auto s2 = std::make_unique<Server>(std::move(*l2), [&](ResponseWriter&, Request& r) {
        started.open();
        waitCancelled(r, 10s);
    });
    std::thread serving([&] { (void)s2->serve(); });
    RawClient c(port);
    ASSERT_TRUE(c.send(kGet));
    ASSERT_TRUE(started.wait());
    // serve() must have returned before the object goes; shutdown with a zero deadline does that.
    (void)s2->shutdown(0ms);
    serving.join();
    s2.reset();
    EXPECT_TRUE(c.waitClosed(5s));
}

} // namespace
} // namespace tarvikvx::platform::http
