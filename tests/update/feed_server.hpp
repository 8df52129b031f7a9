/*
 * A loopback HTTP server for tests that answers each path from a mutex-guarded map of canned
 * answers, records every requested path in arrival order, and sends a plain 404 for paths it has
 * no answer for. An answer carries a status, a body and an optional Location header. A hanging
 * answer announces a longer body than it sends, flushes what it has, opens one gate so the test
 * can tell, then blocks on a second gate until release() or a 60-second limit. The destructor
 * opens the release gate before stopping the server, so a handler still hanging can return.
 */
#pragma once

// A plain-HTTP update feed on 127.0.0.1 for the updater tests: files by path, redirects, answers that
// hang until the test lets them go, and the list of paths asked for.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/types.hpp"
#include "platform/http_test_server.hpp"

namespace tarvikvx::update::testing {

class FeedServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string location; // for redirects
        bool hang = false;    // send part of the body, then wait for release()
    };

    // 127.0.0.2 stands in for another host.
    explicit FeedServer(std::string host = "127.0.0.1")
        : host_(std::move(host)),
          server_([this](platform::http::ResponseWriter& w, platform::http::Request& r) { serve(w, r); }, {},
                  host_.c_str())
    {}
    // release() comes first so a handler blocked in serve() returns at once instead of holding its
    // connection for up to 60 seconds while the server stops.
    ~FeedServer()
    {
        release();
        (void)server_.stop();
    }

    int port() const { return server_.port(); }
    std::string url(const std::string& path) const
    {
        return "http://" + host_ + ":" + std::to_string(server_.port()) + path;
    }

    void put(const std::string& path, Answer answer)
    {
        const std::lock_guard lock(mu_);
        answers_[path] = std::move(answer);
    }
    // Shorthand for a plain 200 answer with no redirect and no hang.
    void put(const std::string& path, std::string body) { put(path, Answer{200, std::move(body)}); }
    void remove(const std::string& path)
    {
        const std::lock_guard lock(mu_);
        answers_.erase(path);
    }

    std::vector<std::string> requests() const
    {
        const std::lock_guard lock(mu_);
        return requests_;
    }
    // Counts over a copy taken under the lock, so the loop itself runs unlocked; for requests
    // "/a", "/b", "/a", count("/a") is 2.
    int count(const std::string& path) const
    {
        int n = 0;
        for (const std::string& p : requests())
            n += p == path ? 1 : 0;
        return n;
    }

    // True once a hanging answer has started.
    bool waitHanging() { return hanging_.wait(); }
    void release() { released_.open(); }

private:
    // The answer is copied under the lock and written after it, so put() and remove() on the test
    // thread are not blocked while a response, even a hanging one, is being sent.
    void serve(platform::http::ResponseWriter& w, platform::http::Request& r)
    {
        Answer a;
        bool found = false;
        {
            const std::lock_guard lock(mu_);
            requests_.push_back(r.path);
            if (auto it = answers_.find(r.path); it != answers_.end()) {
                a = it->second;
                found = true;
            }
        }
        if (!found) {
            w.writeHeader(404);
            (void)w.write("404 page not found\n");
            return;
        }
        if (!a.location.empty())
            w.header().set("Location", a.location);
        if (a.hang) {
            // Content-Length promises 1000 bytes more than are sent, so the client keeps waiting
            // for the rest; for "first part" (10 bytes) it announces 1010.
            w.header().set("Content-Length", std::to_string(a.body.size() + 1000));
            w.writeHeader(a.status);
            (void)w.write(a.body);
            (void)w.flush();
            hanging_.open();
            released_.wait(std::chrono::seconds(60));
            return;
        }
        w.writeHeader(a.status);
        (void)w.write(a.body);
    }

    const std::string host_;
    mutable std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    platform::http::testing::Gate hanging_;
    platform::http::testing::Gate released_;
    // server_ is declared last, so host_, the mutex, the map and both gates exist before its
    // handler can run, and it is destroyed before any of them.
    platform::http::testing::TestServer server_;
};

} // namespace tarvikvx::update::testing
