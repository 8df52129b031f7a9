#pragma once

// A ResponseWriter that records what a handler does, for handler tests without sockets:
//
//   ResponseRecorder rec;
//   auto req = Request::fromString("GET", "/api/health", {}, "");
//   handler(rec, req);
//   EXPECT_EQ(rec.status(), 200);
//   EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
//   EXPECT_EQ(rec.body(), "{...}\n");
//
// The accessors may be called from another thread while the handler runs (a stream handler test can
// wait for an event with waitForBody), so each returns a copy taken under a lock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.hpp"

namespace tarvikvx::platform::http {

class ResponseRecorder final : public ResponseWriter {
public:
    Headers& header() override { return pending_; }
    void writeHeader(int status) override;
    Status write(std::string_view data) override;
    Status flush() override;
    Status setReadDeadline(TimePoint deadline) override;
    Status setWriteDeadline(TimePoint deadline) override;

    // The status sent; 200 when the handler wrote without calling writeHeader, or wrote nothing.
    int status() const;
    // True once the header was sent (writeHeader, write or flush).
    bool wroteHeader() const;
    // The header fields as they were sent; before that, as they stand now.
    Headers headers() const;
    std::string body() const;
    // The body as it stood at the last flush (what a client would have seen at once).
    std::string flushedBody() const;
    int flushCount() const;
    std::vector<TimePoint> readDeadlines() const;
    std::vector<TimePoint> writeDeadlines() const;

    // From now on write and flush fail with this error, as they do when the client has gone away.
    void failWrites(Error error);

    // Waits until the body satisfies the predicate; false when the timeout passes first.
    bool waitForBody(const std::function<bool(std::string_view)>& predicate, std::chrono::milliseconds timeout) const;

private:
    void sendHeaderLocked(int status);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Headers pending_;
    Headers sent_;
    std::optional<int> status_;
    std::string body_;
    std::size_t flushedSize_ = 0;
    int flushes_ = 0;
    std::vector<TimePoint> readDeadlines_;
    std::vector<TimePoint> writeDeadlines_;
    std::optional<Error> writeError_;
};

} // namespace tarvikvx::platform::http
