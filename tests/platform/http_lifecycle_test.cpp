// Cancellation, graceful shutdown and the listening port's lifetime.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http_test_server.hpp"
#include "support/http_client.hpp"

namespace tarvikvx::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::TestServer;
using testsupport::HttpConnection;

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// Waits for the request's cancellation; false when the timeout passed without it.
bool waitCancelled(const Request& r, std::chrono::milliseconds timeout)
{
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, r.cancellation().token(), timeout, [] { return false; });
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
        HttpConnection c(srv.port());
        ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"));
        ASSERT_TRUE(started.wait());
    }
    auto f = cause.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), CancelCause::canceled);
}

TEST(HttpLifecycle, ClientGoneMidBodyFailsTheReadAndCancels)
{
    Gate reading;
    std::promise<std::pair<bool, CancelCause>> seen;
    TestServer srv([&](ResponseWriter&, Request& r) {
        char first[3];
        (void)r.read(first); // the part that was sent
        reading.open();
        const auto body = r.readAll(1 << 20);
        seen.set_value({body.has_value(), r.cancellation().cause()});
    });
    {
        HttpConnection c(srv.port());
        ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
        ASSERT_TRUE(reading.wait());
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
    Gate firstRunning;
    Gate secondSent;
    TestServer srv([&](ResponseWriter& w, Request& r) {
        if (calls++ == 0) {
            firstRunning.open();
            secondSent.wait();
            // Long past the watcher's delay: a cancellation would have come by now.
            firstCancelled = waitCancelled(r, 300ms);
        }
        (void)w.write("ok");
    });
    HttpConnection c(srv.port());
    ASSERT_TRUE(c.send(kGet));
    ASSERT_TRUE(firstRunning.wait());
    ASSERT_TRUE(c.send(kGet));
    secondSent.open();
    ASSERT_TRUE(c.readResponse().has_value());
    ASSERT_TRUE(c.readResponse().has_value()); // the second request's bytes were left for it
    EXPECT_FALSE(firstCancelled.load());
    EXPECT_EQ(calls.load(), 2);
}

TEST(HttpLifecycle, ShutdownClosesIdleConnectionsRunsActionsAndLetsRequestsInProgressFinish)
{
    Gate started;
    Gate release;
    Gate bodyStarted;
    std::atomic<bool> cancelledMeanwhile{false};
    std::promise<std::string> uploaded;
    TestServer srv([&](ResponseWriter& w, Request& r) {
        if (r.path == "/busy") {
            started.open();
            release.wait();
            cancelledMeanwhile = r.cancellation().cancelled();
        }
        if (r.path == "/upload") {
            char first[4];
            auto n = r.read(first);
            bodyStarted.open();
            auto rest = r.readAll(1 << 20);
            if (!n || !rest) {
                w.writeHeader(400);
                uploaded.set_value("read failed");
                return;
            }
            uploaded.set_value(std::string(first, *n) + *rest);
        }
        (void)w.write("finished");
    });
    Gate actionRan;
    srv.server().onShutdown([&](TimePoint) {
        actionRan.open();
        return ok();
    });

    HttpConnection idle(srv.port());
    ASSERT_TRUE(idle.send(kGet));
    ASSERT_TRUE(idle.readResponse().has_value());
    HttpConnection busy(srv.port());
    ASSERT_TRUE(busy.send("GET /busy HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(started.wait());
    HttpConnection upload(srv.port());
    ASSERT_TRUE(upload.send("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\nhalf"));
    ASSERT_TRUE(bodyStarted.wait());

    auto stopped = std::async(std::launch::async, [&] { return srv.stop(10s); });
    EXPECT_TRUE(idle.waitClosed(5s));
    EXPECT_TRUE(actionRan.wait(5s));
    // Nobody new gets in meanwhile.
    HttpConnection late(srv.port());
    EXPECT_FALSE(late.connected() && late.send(kGet) && late.readResponse(false, 300ms).has_value());
    EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout); // still waiting for both requests

    // The body still being sent is read to its end and answered as usual.
    ASSERT_TRUE(upload.send("more"));
    auto u = upload.readResponse();
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->status, 200);
    EXPECT_EQ(uploaded.get_future().get(), "halfmore");
    EXPECT_EQ(u->header("Connection"), "close");

    release.open();
    auto r = busy.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "finished");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_FALSE(cancelledMeanwhile.load()) << "shutdown waits for requests; it does not cancel them";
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
    std::atomic<bool> cancelledAtDeadline{false};
    TestServer srv([&](ResponseWriter& w, Request& r) {
        started.open();
        cancelledAtDeadline = waitCancelled(r, 10s);
        release.wait(); // goes on regardless
        (void)w.write("x");
    });
    // The action outlives the deadline on a thread of its own, so it owns what it waits on.
    auto slowAction = std::make_shared<Gate>();
    srv.server().onShutdown([slowAction](TimePoint) {
        slowAction->wait();
        return ok();
    });
    HttpConnection c(srv.port());
    ASSERT_TRUE(c.send(kGet));
    ASSERT_TRUE(started.wait());

    const auto st = srv.stop(150ms);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "context deadline exceeded");
    EXPECT_TRUE(errors::is(st.error(), errShutdownDeadline()));
    release.open();
    slowAction->open();
    EXPECT_TRUE(c.readResponse().has_value()); // left running, it still completes
    EXPECT_TRUE(cancelledAtDeadline.load()) << "past the deadline a request is told to stop";
}

TEST(HttpLifecycle, ShutdownReportsAnActionThatRunsOutOfTime)
{
    struct Case {
        const char* name;
        ShutdownAction action;
        std::string error; // empty: success
    };
    const Case cases[] = {
        {"done in time", [](TimePoint) { return ok(); }, ""},
        {"gives up at its deadline",
         [](TimePoint deadline) -> Status {
             std::this_thread::sleep_until(deadline); // stands for a call that does not return in time
             return fail(Error::wrap("stop watcher", Error("context deadline exceeded")));
         },
         "stop watcher: context deadline exceeded"},
        {"throws", [](TimePoint) -> Status { throw std::runtime_error("boom"); }, "shutdown action: boom"},
    };
    for (const auto& k : cases) {
        TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
        srv.server().onShutdown(k.action);
        const auto begun = Clock::now();
        const auto st = srv.stop(200ms);
        EXPECT_LT(Clock::now() - begun, 5s) << k.name;
        if (k.error.empty()) {
            EXPECT_TRUE(st.has_value()) << k.name;
        } else {
            ASSERT_FALSE(st.has_value()) << k.name;
            EXPECT_EQ(st.error().text(), k.error) << k.name;
        }
    }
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
        HttpConnection c(port);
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
    HttpConnection c(port);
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
