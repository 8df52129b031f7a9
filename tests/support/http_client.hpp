#pragma once

// A deliberately small HTTP/1.1 client over a raw socket for tests: one request per connection,
// "Connection: close", the response read until the server closes (or its length is reached).
// It sends exactly the headers it is given, so tests can send odd Host and Origin values.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvikvx::testsupport {

struct HttpResponse {
    int status = 0; // 0: no connection or no parsable answer
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // de-chunked when the answer was chunked

    // The first value of the header, case-insensitively; "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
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
