/*
 * Gives tests a loopback TCP client that sends exact bytes and parses HTTP/1.1 responses off one
 * connection. RawClient connects in its constructor, and send writes every byte or fails. All
 * reads go through readSome, which appends to buffer_ under a caller's deadline and sets closed_
 * when the peer ends the stream. readResponse takes exactly one response off the front of buffer_
 * and leaves any following bytes for the next call, so pipelined responses come out in order.
 * RawResponse holds the parsed status, raw head, header pairs and de-chunked body, with header
 * lookup that ignores case.
 */
#pragma once

// A raw loopback client for the server tests: the test decides every byte and when it is sent,
// and reads responses one at a time off a persistent connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvikvx::platform::http::testing {

struct RawResponse {
    int status = 0;
    std::string head; // status line and header block, as received
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;   // de-chunked
    int chunks = 0;     // data chunks of a chunked body
    bool chunked = false;

    // Returns the value of the first header whose name matches ignoring ASCII case, or an empty
    // string when none does. An absent header and an empty one therefore look alike here, and
    // has() tells them apart.
    std::string header(std::string_view name) const
    {
        for (const auto& [k, v] : headers) {
            if (k.size() == name.size() &&
                std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                return v;
        }
        return {};
    }
    bool has(std::string_view name) const
    {
        for (const auto& [k, v] : headers) {
            if (k.size() == name.size() &&
                std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                return true;
        }
        return false;
    }
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        // A failed connect is only recorded in connected_, so tests should check connected()
        // before relying on the socket.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { close(); }

    bool connected() const { return connected_; }

    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL stops a write to a connection the server already closed from raising
            // SIGPIPE. The write returns an error instead, and send reports false.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            // A partial send drops only the bytes the kernel took, and the loop sends the rest.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // Reads until the buffer contains needle; false on timeout or end.
    bool readUntil(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (buffer_.find(needle) == std::string::npos) {
            if (!readSome(until))
                return false;
        }
        return true;
    }

    // Waits until the server closes the connection (end or reset); unread bytes are kept.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Drains until readSome fails and returns closed_. A timeout while the socket is still
        // open returns false, and the received bytes stay in buffer_ either way.
        while (readSome(until)) {
        }
        return closed_;
    }

    // Reads one whole response; nullopt on timeout or a malformed answer.
    std::optional<RawResponse> readResponse(bool headRequest = false, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // One deadline covers the head and the body together.
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!readSome(until))
                return std::nullopt;
        }
        RawResponse r;
        const auto headEnd = buffer_.find("\r\n\r\n");
        r.head = buffer_.substr(0, headEnd + 4);
        std::size_t pos = headEnd + 4;
        const auto firstLine = r.head.find("\r\n");
        const std::string statusLine = r.head.substr(0, firstLine);
        if (statusLine.size() < 12)
            return std::nullopt;
        // The three digits after the version: for "HTTP/1.1 204 No Content", substr(9,3) is "204".
        // Status lines shorter than 12 characters were refused just above.
        r.status = std::atoi(statusLine.substr(9, 3).c_str());
        // Walks the header lines between the status line and the blank line, and each value loses
        // only its leading spaces.
        for (std::size_t p = firstLine + 2; p < headEnd;) {
            const auto e = r.head.find("\r\n", p);
            const std::string line = r.head.substr(p, e - p);
            const auto colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
            p = e + 2;
        }
        // Responses to HEAD, 204, 304 and every 1xx carry no body whatever their headers say, so
        // only the head is consumed.
        const bool noBody = headRequest || r.status == 204 || r.status == 304 || r.status / 100 == 1;
        if (noBody) {
            buffer_.erase(0, pos);
            return r;
        }
        // Only the exact value chunked selects de-chunking. Otherwise Content-Length decides, and
        // failing that the body runs until the connection closes.
        if (r.header("Transfer-Encoding") == "chunked") {
            r.chunked = true;
            for (;;) {
                while (buffer_.find("\r\n", pos) == std::string::npos) {
                    if (!readSome(until))
                        return std::nullopt;
                }
                const auto lineEnd = buffer_.find("\r\n", pos);
                // The chunk size is hex. For "5\r\nhello\r\n0\r\n\r\n", the first pass reads 5,
                // waits until lineEnd+2+5+2 bytes are buffered, appends hello and moves pos past
                // its CRLF. The next pass reads 0, and pos skips the final empty line.
                const std::size_t size = std::strtoul(buffer_.substr(pos, lineEnd - pos).c_str(), nullptr, 16);
                while (buffer_.size() < lineEnd + 2 + size + 2) {
                    if (!readSome(until))
                        return std::nullopt;
                }
                if (size == 0) {
                    pos = lineEnd + 4;
                    break;
                }
                r.body.append(buffer_, lineEnd + 2, size);
                ++r.chunks;
                pos = lineEnd + 2 + size + 2;
            }
        } else if (r.has("Content-Length")) {
            const std::size_t length = std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
            while (buffer_.size() < pos + length) {
                if (!readSome(until))
                    return std::nullopt;
            }
            r.body = buffer_.substr(pos, length);
            pos += length;
        } else {
            // Without a length the body ends only when the peer closes, and a timeout while still
            // open gives nullopt.
            while (readSome(until)) {
            }
            if (!closed_)
                return std::nullopt;
            r.body = buffer_.substr(pos);
            pos = buffer_.size();
        }
        // Only the consumed response is erased, so the bytes of a following response stay buffered
        // for the next call.
        buffer_.erase(0, pos);
        return r;
    }

    const std::string& buffered() const { return buffer_; }
    bool closedByPeer() const { return closed_; }

private:
    bool readSome(std::chrono::steady_clock::time_point until)
    {
        if (closed_ || fd_ < 0)
            return false;
        // The remaining time is recomputed on each read, so many small reads share one deadline.
        // Once it is spent, no poll is made.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Zero (an orderly end) and errors both mark the peer closed. From then on every readSome
        // returns false at once.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

} // namespace tarvikvx::platform::http::testing
