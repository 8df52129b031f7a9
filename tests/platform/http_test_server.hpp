#pragma once

// A server on a free loopback port for the tests, serving on its own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/server.hpp"

namespace tarvikvx::platform::http::testing {

class TestServer {
public:
    // On a free port of the loopback address given (127.0.0.2 stands in for another host).
    explicit TestServer(Handler handler, ServerLimits limits = {}, const char* address = "127.0.0.1")
    {
        auto listener = Listener::bind(address, 0);
        EXPECT_TRUE(listener.has_value());
        port_ = listener->port();
        server_ = std::make_unique<Server>(std::move(*listener), std::move(handler), limits);
        serving_ = std::thread([this] { served_ = server_->serve(); });
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer() { (void)stop(); }

    Status stop(std::chrono::milliseconds deadline = std::chrono::seconds(5))
    {
        if (!stopped_) {
            stopped_ = server_->shutdown(deadline);
            serving_.join();
        }
        return *stopped_;
    }

    Server& server() { return *server_; }
    std::uint16_t port() const { return port_; }
    // What serve() returned (after stop()).
    const std::optional<Status>& served() const { return served_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<Server> server_;
    std::thread serving_;
    std::optional<Status> served_;
    std::optional<Status> stopped_;
};

// A one-shot signal between a handler thread and the test.
class Gate {
public:
    void open()
    {
        {
            const std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }
    bool isOpen()
    {
        const std::lock_guard lock(mu_);
        return open_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace tarvikvx::platform::http::testing
