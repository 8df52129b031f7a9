#pragma once

// A raw-socket event-stream client for the stream tests: sends the GET and collects everything the
// server sends, chunk framing included (each flushed event is one chunk, so texts are found whole).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvikvx::eventstest {

namespace chr = std::chrono;
using namespace std::chrono_literals;

inline constexpr const char* kOrigin = "https://editor.tarvikvx.test";

// A raw-socket event-stream client: sends the request and collects everything the server sends.
class SseClient {
public:
    explicit SseClient(int port, bool sendOrigin = true)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (sendOrigin)
            req += std::string("Origin: ") + kOrigin + "\r\n";
        req += "Accept: text/event-stream\r\n\r\n";
        (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~SseClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SseClient(const SseClient&) = delete;
    SseClient& operator=(const SseClient&) = delete;

    // Reads until the text has arrived (true) or the timeout passed or the server closed (false).
    bool waitFor(std::string_view text, chr::milliseconds timeout) { return pump(timeout, [&] { return has(text); }); }
    // True once the server closed the connection.
    bool waitClosed(chr::milliseconds timeout)
    {
        pump(timeout, [] { return false; });
        return closed_;
    }
    bool has(std::string_view text) const { return received_.find(text) != std::string::npos; }
    std::size_t count(std::string_view text) const
    {
        std::size_t n = 0;
        for (auto p = received_.find(text); p != std::string::npos; p = received_.find(text, p + 1))
            ++n;
        return n;
    }
    const std::string& received() const { return received_; }
    bool closed() const { return closed_; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    template <typename Done>
    bool pump(chr::milliseconds timeout, Done done)
    {
        const auto deadline = chr::steady_clock::now() + timeout;
        while (!done()) {
            if (fd_ < 0 || closed_)
                return false;
            const auto left = chr::duration_cast<chr::milliseconds>(deadline - chr::steady_clock::now());
            if (left <= 0ms)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return done();
            }
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

} // namespace tarvikvx::eventstest
