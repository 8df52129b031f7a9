#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tarvikvx::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port, Clock::time_point deadline)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) {
            ::close(fd);
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline)
{
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads until the peer closes, the deadline passes or `complete` says the response is whole.
template <typename Complete>
std::string receive(int fd, Clock::time_point deadline, Complete complete)
{
    std::string out;
    char buf[16384];
    for (;;) {
        if (complete(out))
            break;
        if (!waitFor(fd, POLLIN, deadline))
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        break; // closed or reset
    }
    return out;
}

// Decodes a chunked body; false while it is incomplete.
bool dechunk(std::string_view in, std::string& out)
{
    out.clear();
    for (;;) {
        const auto eol = in.find("\r\n");
        if (eol == std::string_view::npos)
            return false;
        std::string_view sizeText = in.substr(0, eol);
        if (const auto semi = sizeText.find(';'); semi != std::string_view::npos)
            sizeText = sizeText.substr(0, semi);
        std::size_t size = 0;
        const auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
        if (ec != std::errc() || p == sizeText.data())
            return false;
        in.remove_prefix(eol + 2);
        if (size == 0)
            return in.find("\r\n") != std::string_view::npos; // trailers end with an empty line
        if (in.size() < size + 2)
            return false;
        out.append(in.substr(0, size));
        in.remove_prefix(size + 2);
    }
}

struct Head {
    bool whole = false;
    std::size_t bodyStart = 0;
    HttpResponse response;
};

Head parseHead(std::string_view raw)
{
    Head h;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return h;
    h.whole = true;
    h.bodyStart = end + 4;
    std::string_view head = raw.substr(0, end);
    auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 200 OK"
    const auto sp = statusLine.find(' ');
    if (sp != std::string_view::npos && statusLine.size() >= sp + 4) {
        int status = 0;
        std::from_chars(statusLine.data() + sp + 1, statusLine.data() + sp + 4, status);
        h.response.status = status;
    }
    head = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!head.empty()) {
        lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            h.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        if (lineEnd == std::string_view::npos)
            break;
        head.remove_prefix(lineEnd + 2);
    }
    return h;
}

bool responseComplete(std::string_view raw, std::string_view method)
{
    Head h = parseHead(raw);
    if (!h.whole)
        return false;
    const int s = h.response.status;
    if (method == "HEAD" || s == 204 || s == 304 || (s >= 100 && s < 200))
        return true;
    const std::string_view body = raw.substr(h.bodyStart);
    if (iequals(h.response.header("Transfer-Encoding"), "chunked")) {
        std::string decoded;
        return dechunk(body, decoded);
    }
    const std::string length = h.response.header("Content-Length");
    if (!length.empty()) {
        std::size_t n = 0;
        std::from_chars(length.data(), length.data() + length.size(), n);
        return body.size() >= n;
    }
    return false; // read until close
}

} // namespace

std::string HttpResponse::header(std::string_view name) const
{
    for (const auto& [k, v] : headers) {
        if (iequals(k, name))
            return v;
    }
    return {};
}

bool HttpResponse::hasHeader(std::string_view name) const
{
    for (const auto& [k, v] : headers) {
        if (iequals(k, name))
            return true;
    }
    return false;
}

HttpResponse parseHttpResponse(std::string_view raw)
{
    Head h = parseHead(raw);
    if (!h.whole)
        return {};
    HttpResponse r = std::move(h.response);
    const std::string_view body = raw.substr(h.bodyStart);
    if (iequals(r.header("Transfer-Encoding"), "chunked")) {
        if (!dechunk(body, r.body))
            r.body.assign(body); // incomplete: show what arrived
        return r;
    }
    const std::string length = r.header("Content-Length");
    if (!length.empty()) {
        std::size_t n = 0;
        std::from_chars(length.data(), length.data() + length.size(), n);
        r.body.assign(body.substr(0, std::min(n, body.size())));
        return r;
    }
    r.body.assign(body);
    return r;
}

std::string rawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    const int fd = connectLoopback(port, deadline);
    if (fd < 0)
        return {};
    Socket s(fd);
    if (!sendAll(fd, bytes, deadline))
        return {};
    return receive(fd, deadline, [](const std::string&) { return false; });
}

HttpResponse httpRequest(int port, std::string_view method, std::string_view path,
                         std::vector<std::pair<std::string, std::string>> headers, std::string_view body,
                         std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    bool hasHost = false;
    bool hasLength = false;
    for (const auto& [k, v] : headers) {
        hasHost = hasHost || iequals(k, "Host");
        hasLength = hasLength || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding");
    }
    std::string req;
    req.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    if (!hasHost)
        req.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    for (const auto& [k, v] : headers)
        req.append(k).append(": ").append(v).append("\r\n");
    if (!hasLength && (!body.empty() || method == "POST" || method == "PUT"))
        req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    req.append("Connection: close\r\n\r\n");
    req.append(body);

    const int fd = connectLoopback(port, deadline);
    if (fd < 0)
        return {};
    Socket s(fd);
    if (!sendAll(fd, req, deadline))
        return {};
    const std::string m(method);
    const std::string raw = receive(fd, deadline, [&](const std::string& got) { return responseComplete(got, m); });
    return parseHttpResponse(raw);
}

int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    Socket s(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return 0;
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

} // namespace tarvikvx::testsupport
