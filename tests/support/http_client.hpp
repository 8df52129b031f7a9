#pragma once

// The tests' one HTTP/1.1 client, over a raw loopback socket, so that tests decide every byte (odd
// Host and Origin values, split or malformed requests, pipelining) and when it is sent.
//
//   httpRequest(port, "GET", "/api/health")       one request on a connection of its own
//   HttpConnection c(port); c.send(bytes); c.readResponse()   a persistent connection

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvikvx::testsupport {

struct HttpResponse {
    int status = 0;   // 0: no connection or no parsable answer
    std::string head; // status line and header block, as received
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // de-chunked when the answer was chunked
    int chunks = 0;   // data chunks of a chunked body
    bool chunked = false;

    // The first value of the header, case-insensitively; "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    bool has(std::string_view name) const { return hasHeader(name); }
};

// A client connection to 127.0.0.1:port. Reads wait at most their timeout.
class HttpConnection {
public:
    explicit HttpConnection(int port, std::chrono::milliseconds connectTimeout = std::chrono::seconds(10));
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    ~HttpConnection();

    bool connected() const { return fd_ >= 0 && connected_; }
    // The connection's own (client) port; 0 when not connected.
    int localPort() const;
    // Sends every byte; false when the connection broke.
    bool send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads until the received bytes contain needle; false on timeout or end.
    bool readUntil(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the server closes the connection (end or reset); unread bytes are kept.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads one whole response (consumed from the received bytes); nullopt on timeout or a malformed answer.
    std::optional<HttpResponse> readResponse(bool headRequest = false,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void close();

    // Received and not yet consumed by readResponse.
    const std::string& buffered() const { return buffer_; }
    bool closedByPeer() const { return closed_; }

private:
    bool readSome(std::chrono::steady_clock::time_point until);

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// Adds "Host: 127.0.0.1:PORT" unless a Host header is given, "Content-Length" when there is a body
// (or the method is POST/PUT) and "Connection: close".
HttpResponse httpRequest(int port, std::string_view method, std::string_view path,
                         std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Sends the bytes as they are and returns everything the server sent until it closed the
// connection or the timeout passed.
std::string rawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Parses a whole HTTP/1.1 response (status line, headers, body by length, chunks or close).
HttpResponse parseHttpResponse(std::string_view raw);

// A loopback TCP port that was free a moment ago (bound to port 0 and released).
int freePort();

} // namespace tarvikvx::testsupport
