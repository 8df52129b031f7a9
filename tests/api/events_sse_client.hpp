#pragma once

// An event-stream client for the stream tests: sends the GET and collects everything the server
// sends, chunk framing included (each flushed event is one chunk, so texts are found whole).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace tarvikvx::eventstest {

namespace chr = std::chrono;
using namespace std::chrono_literals;

inline constexpr const char* kOrigin = "https://editor.tarvikvx.test";

class SseClient {
public:
    explicit SseClient(int port, bool sendOrigin = true) : conn_(port)
    {
        std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (sendOrigin)
            req += std::string("Origin: ") + kOrigin + "\r\n";
        req += "Accept: text/event-stream\r\n\r\n";
        (void)conn_.send(req);
    }

    // Reads until the text has arrived (true) or the timeout passed or the server closed (false).
    bool waitFor(std::string_view text, chr::milliseconds timeout) { return conn_.readUntil(text, timeout); }
    // True once the server closed the connection.
    bool waitClosed(chr::milliseconds timeout) { return conn_.waitClosed(timeout); }
    bool has(std::string_view text) const { return received().find(text) != std::string::npos; }
    std::size_t count(std::string_view text) const
    {
        std::size_t n = 0;
        for (auto p = received().find(text); p != std::string::npos; p = received().find(text, p + 1))
            ++n;
        return n;
    }
    const std::string& received() const { return conn_.buffered(); }
    bool closed() const { return conn_.closedByPeer(); }
    void close() { conn_.close(); }

private:
    testsupport::HttpConnection conn_;
};

} // namespace tarvikvx::eventstest
