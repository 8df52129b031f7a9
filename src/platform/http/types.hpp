#pragma once

// The handler-facing types of the loopback HTTP server: headers, request, response writer,
// handler and middleware. The server itself is in server.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tarvikvx::platform::http {

using Clock = std::chrono::steady_clock;
// A connection deadline; TimePoint{} means "no deadline".
using TimePoint = Clock::time_point;

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
public:
    // The first value of the field, or empty.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

enum class CancelCause { none, canceled, deadlineExceeded };

// A request's cancellation state: turns on when the client goes away, when the server's shutdown
// deadline passes with the request still running (a shutdown itself lets requests finish), or when a
// deadline set by the handler's context passes. The first cause wins.
class Cancellation {
public:
    bool cancelled() const noexcept { return cause_.load(std::memory_order_acquire) != CancelCause::none; }
    CancelCause cause() const noexcept { return cause_.load(std::memory_order_acquire); }
    std::stop_token token() const noexcept { return source_.get_token(); }
    void cancel(CancelCause cause) noexcept;

private:
    std::atomic<CancelCause> cause_{CancelCause::none};
    std::stop_source source_;
};

// Marker for a body that exceeded the reader's limit: errors::is(err, errBodyTooLarge()).
const Error& errBodyTooLarge();
// Marker for a connection deadline that passed while reading or writing ("i/o timeout"); a body
// read fails with it when the rest of the body did not come in time: errors::is(err, errIoTimeout()).
const Error& errIoTimeout();

// Pulls the request body. read() returns 0 at the end of the body.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

class Request {
public:
    Request() = default;
    Request(std::string method, std::string target, Headers headers, std::unique_ptr<BodyReader> body);

    std::string method;
    std::string target; // as sent: path and query, or an absolute URL
    std::string path;   // the path part of the target, not decoded
    std::string query;  // after '?', not decoded
    std::string host;   // Host header, or the host of an absolute target
    Headers headers;

    // Bytes of the body beyond this limit make read() fail with errBodyTooLarge.
    void setBodyLimit(std::uint64_t limit) noexcept { bodyLimit_ = limit; }
    // Reads up to buffer.size() bytes; 0 at the end of the body.
    Result<std::size_t> read(std::span<char> buffer);
    // The whole body, failing with errBodyTooLarge past limit bytes.
    Result<std::string> readAll(std::uint64_t limit);
    // Body bytes handed out so far.
    std::uint64_t bodyBytesRead() const noexcept { return bodyRead_; }

    Cancellation& cancellation() noexcept { return *cancel_; }
    const Cancellation& cancellation() const noexcept { return *cancel_; }
    std::shared_ptr<Cancellation> sharedCancellation() const noexcept { return cancel_; }

    // A request over an in-memory body, for handler tests.
    static Request fromString(std::string method, std::string target, Headers headers, std::string body);

private:
    std::unique_ptr<BodyReader> body_;
    std::shared_ptr<Cancellation> cancel_ = std::make_shared<Cancellation>();
    std::uint64_t bodyLimit_ = UINT64_MAX;
    std::uint64_t bodyRead_ = 0;
    bool overLimit_ = false;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    // Sends the status line and headers (at the latest with the first write or flush). Later calls are ignored.
    virtual void writeHeader(int status) = 0;
    virtual Status write(std::string_view data) = 0;
    // Pushes everything written so far to the client; a flushed response is sent chunked.
    virtual Status flush() = 0;
    // Move this connection's deadlines for the current request; TimePoint{} removes the deadline.
    virtual Status setReadDeadline(TimePoint deadline) = 0;
    virtual Status setWriteDeadline(TimePoint deadline) = 0;
    // When the answer must be out, or TimePoint{} when no deadline is known.
    virtual TimePoint writeDeadline() const { return {}; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

} // namespace tarvikvx::platform::http
