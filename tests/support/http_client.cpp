/*
 * Implements a small HTTP/1.1 client over nonblocking loopback sockets, where every wait is
 * bounded by a deadline through poll. HttpConnection collects received bytes in buffer_.
 * readResponse repeatedly hands that buffer to parseOne, which uses parseHead for the status line
 * and headers, then takes the body as none, chunked (dechunk), Content-Length, or everything up to
 * connection close. A parsed response is cut from the front of the buffer, so pipelined answers
 * come out one per call. httpRequest and rawExchange each open one connection, send once, and read
 * with the time left of a single deadline.
 */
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

// ASCII-only case folding. Bytes outside A–Z, including UTF-8 sequences, must match exactly.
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

int remainingMs(Clock::time_point deadline)
{
    // Rounded up, so a deadline 0.3 ms away still polls for 1 ms. A past deadline gives 0, which
    // makes poll return at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // A positive count also covers error or hang-up events. The following recv, send or
        // SO_ERROR read then reports the outcome.
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0)
            return true;
        // Only EINTR retries, using the time that remains. A timeout or any other error gives
        // false.
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// Decodes a chunked body; the bytes it took (trailers included), or none while it is incomplete.
std::optional<std::size_t> dechunk(std::string_view in, std::string& out, int& chunks)
{
    // Restarts from the beginning on every call, so a body that is still arriving is decoded again
    // once more bytes come.
    out.clear();
    chunks = 0;
    std::size_t pos = 0;
    for (;;) {
        const auto eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos)
            return std::nullopt;
        std::string_view sizeText = in.substr(pos, eol - pos);
        // Chunk extensions after ';' are ignored. A size line without hex digits yields none, the
        // same as an incomplete body.
        if (const auto semi = sizeText.find(';'); semi != std::string_view::npos)
            sizeText = sizeText.substr(0, semi);
        std::size_t size = 0;
        const auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
        if (ec != std::errc() || p == sizeText.data())
            return std::nullopt;
        pos = eol + 2;
        if (size == 0) {
            // Searching from the zero-size line's own CRLF lets "0\r\n\r\n" end at once. For
            // "5\r\nhello\r\n0\r\n\r\n" this gives body "hello", chunks 1, and 15 bytes used.
            const auto end = in.find("\r\n\r\n", pos - 2); // the trailers end with an empty line
            if (end == std::string_view::npos)
                return std::nullopt;
            return end + 4;
        }
        // Needs the data plus the two bytes after it before taking the chunk. Those two bytes are
        // skipped without being checked.
        if (in.size() < pos + size + 2)
            return std::nullopt;
        out.append(in.substr(pos, size));
        ++chunks;
        pos += size + 2;
    }
}

// The status line and header block; none while the block is incomplete.
std::optional<std::size_t> parseHead(std::string_view raw, HttpResponse& r)
{
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    r.head.assign(raw.substr(0, end + 4));
    std::string_view head = raw.substr(0, end);
    auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 200 OK"
    const auto sp = statusLine.find(' ');
    // Reads the three digits after the first space. If they are missing or not digits, status
    // stays 0.
    if (sp != std::string_view::npos && statusLine.size() >= sp + 4)
        std::from_chars(statusLine.data() + sp + 1, statusLine.data() + sp + 4, r.status);
    head = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!head.empty()) {
        lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        // Lines without a colon are skipped. Values are trimmed of spaces and tabs on both ends.
        // Repeated names are kept in arrival order.
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        if (lineEnd == std::string_view::npos)
            break;
        head.remove_prefix(lineEnd + 2);
    }
    return end + 4;
}

// One whole response at the start of raw and the bytes it took; none while it is incomplete. A body
// delimited by the end of the connection is whole only once `closed`.
std::optional<std::pair<HttpResponse, std::size_t>> parseOne(std::string_view raw, bool headRequest, bool closed)
{
    HttpResponse r;
    const auto bodyStart = parseHead(raw, r);
    if (!bodyStart)
        return std::nullopt;
    const std::string_view rest = raw.substr(*bodyStart);
    const int s = r.status;
    // These answers never carry a body, so the response ends right after the blank line. An
    // interim 1xx is returned like any final response.
    if (headRequest || s == 204 || s == 304 || (s >= 100 && s < 200))
        return std::pair{std::move(r), *bodyStart};
    // Chunked encoding takes precedence over any Content-Length that is also present.
    if (iequals(r.header("Transfer-Encoding"), "chunked")) {
        r.chunked = true;
        const auto used = dechunk(rest, r.body, r.chunks);
        if (!used)
            return std::nullopt;
        return std::pair{std::move(r), *bodyStart + *used};
    }
    if (r.hasHeader("Content-Length")) {
        const std::string length = r.header("Content-Length");
        std::size_t n = 0;
        // An unparsable length leaves n at 0, giving an empty body that ends at the header block.
        std::from_chars(length.data(), length.data() + length.size(), n);
        if (rest.size() < n)
            return std::nullopt;
        r.body.assign(rest.substr(0, n));
        return std::pair{std::move(r), *bodyStart + n};
    }
    // With neither chunking nor a length, the body runs to connection close and takes all
    // remaining bytes.
    if (!closed)
        return std::nullopt;
    r.body.assign(rest);
    return std::pair{std::move(r), raw.size()};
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

HttpConnection::HttpConnection(int port, std::chrono::milliseconds connectTimeout)
{
    // Nonblocking, so that connect and every later read and write can be bounded by poll
    // deadlines.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        connected_ = true;
        return;
    }
    // Loopback connects may finish immediately. Otherwise, writability signals the end of the
    // attempt, and SO_ERROR tells success from refusal. On failure the descriptor stays open until
    // close().
    if (errno != EINPROGRESS || !waitFor(fd_, POLLOUT, Clock::now() + connectTimeout))
        return;
    int err = 0;
    socklen_t len = sizeof err;
    connected_ = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int HttpConnection::localPort() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

bool HttpConnection::send(std::string_view data, std::chrono::milliseconds timeout)
{
    if (!connected())
        return false;
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. Partial writes loop until every byte is sent.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

// Appends at most one recv (up to 64 KiB) per call. A timeout returns false without marking the
// connection closed; an orderly end or reset sets closed_, after which every call returns false at
// once.
bool HttpConnection::readSome(Clock::time_point until)
{
    if (closed_ || !connected())
        return false;
    for (;;) {
        if (!waitFor(fd_, POLLIN, until))
            return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            buffer_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        closed_ = true; // end or reset
        return false;
    }
}

bool HttpConnection::readUntil(std::string_view needle, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    // Searches the whole buffer, including bytes received before this call, so a needle already
    // present returns true without reading.
    while (buffer_.find(needle) == std::string::npos) {
        if (!readSome(until))
            return buffer_.find(needle) != std::string::npos;
    }
    return true;
}

bool HttpConnection::waitClosed(std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    // Keeps everything received into the buffer, so callers can still read it with buffered()
    // after the close.
    while (readSome(until)) {}
    return closed_;
}

std::optional<HttpResponse> HttpConnection::readResponse(bool headRequest, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    for (;;) {
        // Tries the buffered bytes first, so a pipelined response that has already arrived is
        // returned without waiting.
        if (auto one = parseOne(buffer_, headRequest, closed_)) {
            buffer_.erase(0, one->second);
            return std::move(one->first);
        }
        // When the read failed because the peer closed, a body delimited by close is now whole and
        // gets one last parse. A plain timeout returns none.
        if (!readSome(until)) {
            if (!closed_)
                return std::nullopt;
            auto last = parseOne(buffer_, headRequest, true);
            if (!last)
                return std::nullopt;
            buffer_.erase(0, last->second);
            return std::move(last->first);
        }
    }
}

HttpResponse parseHttpResponse(std::string_view raw)
{
    // A complete response is parsed as if the connection had closed. Otherwise the head is kept
    // and the body is whatever arrived. Without a whole header block, the result is an empty
    // response with status 0.
    if (auto one = parseOne(raw, false, true))
        return std::move(one->first);
    HttpResponse r;
    const auto bodyStart = parseHead(raw, r);
    if (!bodyStart)
        return {};
    r.body.assign(raw.substr(*bodyStart)); // incomplete: show what arrived
    return r;
}

std::string rawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout)
{
    // One deadline covers the connect, the send and the wait for close. A failed send returns an
    // empty string even if the server had answered.
    const auto deadline = Clock::now() + timeout;
    HttpConnection c(port, timeout);
    if (!c.send(bytes, timeout))
        return {};
    c.waitClosed(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    return c.buffered();
}

HttpResponse httpRequest(int port, std::string_view method, std::string_view path,
                         std::vector<std::pair<std::string, std::string>> headers, std::string_view body,
                         std::chrono::milliseconds timeout)
{
    bool hasHost = false;
    bool hasLength = false;
    // Treats a caller's Transfer-Encoding like a Content-Length, so no length header is added next
    // to it.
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
    // POST and PUT always get a length, even "Content-Length: 0" with an empty body. The request
    // always ends with Connection: close, so the server closes the connection after answering.
    if (!hasLength && (!body.empty() || method == "POST" || method == "PUT"))
        req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    req.append("Connection: close\r\n\r\n");
    req.append(body);

    const auto deadline = Clock::now() + timeout;
    HttpConnection c(port, timeout);
    if (!c.send(req, timeout))
        return {};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // When no whole response arrives in time, whatever was received is still parsed. A failed
    // connect or send gives status 0.
    if (auto r = c.readResponse(method == "HEAD", left))
        return std::move(*r);
    return parseHttpResponse(c.buffered());
}

int freePort()
{
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. Closing
    // releases it for the helper. Any failure returns 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

} // namespace tarvikvx::testsupport
