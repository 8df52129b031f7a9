#include "platform/http/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "platform/bytes.hpp"
#include "platform/http/fd.hpp"
#include "platform/time_format.hpp"

namespace tarvikvx::platform::http::detail {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kReadChunk = 64 * KiB;
// What a parked connection reads at a time: requests heads are small, and an idle connection should
// hold no more memory than what it was sent.
constexpr std::size_t kParkedReadChunk = 16 * KiB;
// How long a worker keeps a connection after an answer before parking it: a keep-alive client
// usually sends its next request at once, and serving it here saves two hand-overs.
constexpr auto kKeepAliveLinger = std::chrono::milliseconds(2);
// An unread body up to this size is read and dropped after the handler so the connection can be reused.
constexpr std::size_t kMaxDrainBytes = 256 * KiB;
// An unflushed response up to this size is sent at once with a Content-Length.
constexpr std::size_t kMaxBufferedResponse = 64 * KiB;
// While streaming, written data is pushed out in pieces of about this size even without a flush.
constexpr std::size_t kStreamPiece = 16 * KiB;
// How long a closing connection keeps reading so the client sees our answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = MiB;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

enum class Io { ok, eof, timeout, canceled, failed };

bool deadlinePassed(TimePoint deadline) { return deadline != TimePoint{} && Clock::now() >= deadline; }

Error ioError(Io io, int err)
{
    switch (io) {
    case Io::eof:
        return Error("unexpected EOF");
    case Io::timeout:
        return errIoTimeout();
    case Io::canceled:
        return Error("request canceled");
    default:
        return Error(std::strerror(err));
    }
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validFieldName(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

std::string reasonPhrase(int status)
{
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (reason == "<unknown-status>")
        return fmt::format("status code {}", status);
    return std::string(reason);
}

std::string formatHttpDate(std::time_t t)
{
    return timefmt::httpDate(std::chrono::sys_seconds{std::chrono::seconds{t}});
}

// The Date header's text, formatted once a second per connection thread rather than per response.
const std::string& httpDate()
{
    thread_local std::time_t second = -1;
    thread_local std::string text;
    if (const std::time_t now = std::time(nullptr); now != second) {
        text = formatHttpDate(now);
        second = now;
    }
    return text;
}

std::optional<std::uint64_t> parseLength(std::string_view s)
{
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty())
        return std::nullopt;
    return v;
}

// Bytes received but not yet parsed.
class InputBuffer {
public:
    std::size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return begin_ == end_; }
    const char* data() const noexcept { return buf_.data() + begin_; }
    void consume(std::size_t n) noexcept
    {
        begin_ += n;
        if (begin_ == end_)
            begin_ = end_ = 0;
    }
    // Room for at least n more bytes at the end.
    std::span<char> space(std::size_t n)
    {
        if (begin_ > 0 && buf_.size() - end_ < n) {
            std::memmove(buf_.data(), buf_.data() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        }
        if (buf_.size() - end_ < n)
            buf_.resize(end_ + n);
        return {buf_.data() + end_, buf_.size() - end_};
    }
    void commit(std::size_t n) noexcept { end_ += n; }
    void append(const char* data, std::size_t n)
    {
        const std::span<char> room = space(n);
        std::memcpy(room.data(), data, n);
        commit(n);
    }
    // Gives the memory back while nothing is buffered (a parked, idle connection).
    void release() noexcept
    {
        if (empty())
            std::vector<char>().swap(buf_);
    }

private:
    std::vector<char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class Connection;

class ConnectionBody final : public BodyReader {
public:
    explicit ConnectionBody(Connection& c) : conn_(c) {}
    Result<std::size_t> read(std::span<char> buffer) override;

private:
    Connection& conn_;
};

class ConnectionWriter;

class Connection {
public:
    Connection(ConnectionSlot& slot, ConnectionHost& host, const Handler& handler, const ServerLimits& limits,
               TimePoint accepted)
        : slot_(slot),
          fd_(slot.fd),
          host_(host),
          handler_(handler),
          limits_(limits),
          requestStart_(accepted),
          parkDeadline_(accepted + std::min(limits.headerTimeout, limits.requestTimeout))
    {}

    // The parked side: reads what has arrived without waiting.
    ServedConnection::Intake take();
    TimePoint deadline() const noexcept { return parkDeadline_; }
    bool started() const noexcept { return started_; }
    bool reused() const noexcept { return served_; }
    // The worker side; true to park the connection again.
    bool serve(WakePipe& wake);
    // Both sides on the caller's thread, until the connection should close.
    void run();

    Result<std::size_t> readBody(std::span<char> out);
    Status send(std::string_view data);
    TimePoint readDeadline = {};
    TimePoint writeDeadline = {};

private:
    friend class ConnectionWriter;

    // Reads more bytes into in_ before the deadline. The read comes before any wait: under load the
    // next request is usually there already.
    Io fill(TimePoint deadline, bool cancellable, int& err);
    Io sendAll(std::string_view data, TimePoint deadline, int& err);
    // Serves one request whose first bytes are in in_ (or about to arrive); true to keep the connection.
    bool serveRequest(TimePoint start);
    // The steps of one request, in order.
    void beginRequest();
    void skipEmptyLines();
    // 0 once the header is parsed, an error status to answer, or none when the client is too slow or gone.
    std::optional<int> readHeader(TimePoint deadline);
    // 0, or the error status for a header that the server cannot serve safely.
    int checkHeader() const;
    Request makeRequest(TimePoint start);
    // Runs the handler; false when it threw.
    bool runHandler(ConnectionWriter& writer, Request& request);
    // Completes the answer and the body; true to keep the connection.
    bool finishResponse(ConnectionWriter& writer, bool handlerDone);
    // Sends a short error answer and closes gracefully.
    void reject(int status);
    // Reads and drops what is left of the body, up to the drain limit; true when it all went.
    bool drainBody();
    void lingeringClose();
    // A whole request head is buffered, or as much as the header limit allows.
    bool headBuffered();
    // Bytes of a new request have arrived: its clock starts.
    void requestBegins();
    // The connection waits for its next request: it is idle and parked until the idle limit.
    bool becomeIdle();
    // A worker's wait for the client's next request, for at most `linger`.
    ServedConnection::Intake nextHeadWithin(std::chrono::milliseconds linger);

    ConnectionSlot& slot_;
    const int fd_;
    ConnectionHost& host_;
    const Handler& handler_;
    const ServerLimits& limits_;
    WakePipe* wake_ = nullptr; // the serving worker's, which interrupts waits of a cancelled request
    InputBuffer in_;

    // Between requests.
    TimePoint requestStart_; // the first request's starts at the accept
    TimePoint parkDeadline_;
    bool started_ = false;     // bytes of the next request are buffered
    bool served_ = false;      // a request was served on this connection
    std::size_t headScan_ = 0; // where the search for the head's end goes on

    // The current request.
    std::optional<Parser> parser_;
    bool bodyDone_ = false;
    // Nothing more of this request comes from the socket (the rest of the body is buffered).
    bool bodyReceived_ = false;
    std::optional<Error> bodyError_;
    bool bodyMalformed_ = false; // the body broke the framing rules (not merely stopped arriving)
    bool bodyAbandoned_ = false;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool handlerRunning_ = false;
    ConnectionWriter* writer_ = nullptr;
    std::shared_ptr<Cancellation> cancel_;
};

Result<std::size_t> ConnectionBody::read(std::span<char> buffer) { return conn_.readBody(buffer); }

class ConnectionWriter final : public ResponseWriter {
public:
    ConnectionWriter(Connection& conn, bool head, unsigned version, bool keepAliveWanted)
        : conn_(conn), head_(head), version_(version), keepAliveWanted_(keepAliveWanted)
    {}

    Headers& header() override { return headers_; }

    void writeHeader(int status) override
    {
        if (status_ != 0 || (status >= 100 && status < 200))
            return; // informational answers are not offered; later calls are ignored
        status_ = (status < 100 || status > 999) ? 500 : status;
    }

    Status write(std::string_view data) override
    {
        if (failed_)
            return fail(*failed_);
        if (status_ == 0)
            status_ = 200;
        if (!bodyAllowed()) {
            if (data.empty())
                return ok();
            return fail("http: request method or response status code does not allow body");
        }
        if (declared_ && written_ + data.size() > *declared_)
            return fail("http: wrote more than the declared Content-Length");
        written_ += data.size();
        if (head_)
            return ok();
        pending_.append(data);
        if (!headerSent_ && pending_.size() > kMaxBufferedResponse)
            return pushOut(false);
        if (headerSent_ && pending_.size() >= kStreamPiece)
            return pushOut(false);
        return ok();
    }

    Status flush() override
    {
        if (failed_)
            return fail(*failed_);
        return pushOut(false);
    }

    Status setReadDeadline(TimePoint deadline) override
    {
        conn_.readDeadline = deadline;
        return ok();
    }

    Status setWriteDeadline(TimePoint deadline) override
    {
        conn_.writeDeadline = deadline;
        return ok();
    }

    TimePoint writeDeadline() const override { return conn_.writeDeadline; }

    bool headerSent() const noexcept { return headerSent_; }
    bool failed() const noexcept { return failed_.has_value(); }
    // The connection cannot carry another request after this response.
    bool mustClose() const noexcept { return closeAfter_ || failed_.has_value(); }
    void closeAfterResponse() noexcept { closeAfter_ = true; }

    // Completes the response after the handler returned.
    void finish()
    {
        if (failed_)
            return;
        if (!headerSent_) {
            (void)pushOut(true);
            return;
        }
        std::string tail = takeChunk();
        if (chunked_)
            tail.append("0\r\n\r\n");
        if (!tail.empty())
            (void)sendOrFail(tail);
        if (declared_ && written_ < *declared_ && !head_ && bodyAllowed())
            closeAfter_ = true; // the client waits for bytes that will never come
    }

private:
    bool bodyAllowed() const noexcept { return status_ != 204 && status_ != 304; }

    std::string takeChunk()
    {
        std::string out;
        if (pending_.empty())
            return out;
        if (chunked_) {
            out = fmt::format("{:x}\r\n", pending_.size());
            out.append(pending_);
            out.append("\r\n");
        } else {
            out = std::move(pending_);
        }
        pending_.clear();
        return out;
    }

    Status sendOrFail(std::string_view data)
    {
        auto st = conn_.send(data);
        if (!st) {
            failed_ = st.error();
            closeAfter_ = true;
        }
        return st;
    }

    // Sends the header (once) and whatever is pending. final: the handler is done, so an unsent
    // response can carry its exact length.
    Status pushOut(bool final)
    {
        if (headerSent_) {
            std::string chunk = takeChunk();
            return chunk.empty() ? ok() : sendOrFail(chunk);
        }
        if (status_ == 0)
            status_ = 200;
        std::string head = serializeHeader(final);
        headerSent_ = true;
        if (!head_ && bodyAllowed())
            head.append(takeChunk());
        return sendOrFail(head);
    }

    std::string serializeHeader(bool final)
    {
        Headers out;
        for (const auto& [name, value] : headers_.entries()) {
            if (!validFieldName(name) || iequals(name, "Transfer-Encoding"))
                continue;
            std::string clean = value;
            std::replace_if(
                clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
            out.add(name, clean);
        }
        if (out.has("Content-Length")) {
            declared_ = parseLength(out.get("Content-Length"));
            if (!declared_)
                out.remove("Content-Length");
        }
        if (!bodyAllowed()) {
            out.remove("Content-Length");
            declared_.reset();
        } else if (declared_) {
            if (written_ > *declared_) // written before the header declared a smaller length
                closeAfter_ = true;
        } else if (final) {
            if (!head_ || written_ > 0)
                out.set("Content-Length", std::to_string(written_));
        } else if (version_ >= 11 && !head_) {
            out.set("Transfer-Encoding", "chunked");
            chunked_ = true;
        } else if (!head_) {
            closeAfter_ = true; // an HTTP/1.0 stream ends when the connection does
        }
        for (const auto& [name, value] : out.entries()) {
            if (iequals(name, "Connection") && iequals(value, "close"))
                closeAfter_ = true;
        }
        if (!out.has("Date"))
            out.set("Date", httpDate());
        const bool keepAlive = keepAliveWanted_ && !closeAfter_ && !conn_.host_.isShuttingDown();
        if (!keepAlive) {
            closeAfter_ = true;
            if (version_ >= 11)
                out.set("Connection", "close");
            else
                out.remove("Connection");
        } else if (version_ < 11) {
            out.set("Connection", "keep-alive");
        }

        std::string head = fmt::format("HTTP/1.{} {} {}\r\n", version_ >= 11 ? 1 : 0, status_, reasonPhrase(status_));
        for (const auto& [name, value] : out.entries())
            head.append(name).append(": ").append(value).append("\r\n");
        head.append("\r\n");
        return head;
    }

    Connection& conn_;
    const bool head_;
    const unsigned version_;
    const bool keepAliveWanted_;
    Headers headers_;
    int status_ = 0;
    bool headerSent_ = false;
    bool chunked_ = false;
    bool closeAfter_ = false;
    std::optional<std::uint64_t> declared_;
    std::uint64_t written_ = 0;
    std::string pending_;
    std::optional<Error> failed_;
};

Io Connection::fill(TimePoint deadline, bool cancellable, int& err)
{
    const std::span<char> space = in_.space(kReadChunk);
    for (;;) {
        if (deadlinePassed(deadline))
            return Io::timeout;
        const ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) {
            in_.commit(static_cast<std::size_t>(n));
            return Io::ok;
        }
        if (n == 0)
            return Io::eof;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            return Io::failed;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_ ? wake_->readFd() : -1, POLLIN, 0}};
        const int rc = ::poll(fds, cancellable && wake_ ? 2 : 1, pollTimeoutMs(deadline));
        if (rc == 0)
            return Io::timeout;
        if (rc < 0 && errno != EINTR) {
            err = errno;
            return Io::failed;
        }
        if (cancellable && (fds[1].revents & POLLIN) && !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            return Io::canceled;
    }
}

Io Connection::sendAll(std::string_view data, TimePoint deadline, int& err)
{
    while (!data.empty()) {
        if (deadlinePassed(deadline))
            return Io::timeout;
        const ssize_t n = ::send(fd_, data.data(), data.size(), kSendFlags | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            return Io::failed;
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_ ? wake_->readFd() : -1, POLLIN, 0}};
        const int rc = ::poll(fds, wake_ ? 2 : 1, pollTimeoutMs(deadline));
        if (rc == 0)
            return Io::timeout;
        if (rc < 0 && errno != EINTR) {
            err = errno;
            return Io::failed;
        }
        // A cancelled request still gets out what fits; it only stops waiting for a slow reader.
        if ((fds[1].revents & POLLIN) && !(fds[0].revents & (POLLOUT | POLLHUP | POLLERR)))
            return Io::canceled;
    }
    return Io::ok;
}

Status Connection::send(std::string_view data)
{
    int err = 0;
    const Io io = sendAll(data, writeDeadline, err);
    if (io == Io::ok)
        return ok();
    // The client cannot get the answer any more; whatever the handler still does is wasted.
    if (cancel_ && io != Io::canceled)
        cancel_->cancel(CancelCause::canceled);
    return fail(Error::wrap("write response", ioError(io, err)));
}

Result<std::size_t> Connection::readBody(std::span<char> out)
{
    if (bodyError_)
        return fail(*bodyError_);
    if (bodyDone_ || out.empty())
        return std::size_t{0};
    if (expectContinue_ && !continueSent_) {
        continueSent_ = true;
        if (handlerRunning_ && writer_ && !writer_->headerSent()) {
            int err = 0;
            if (const Io io = sendAll("HTTP/1.1 100 Continue\r\n\r\n", writeDeadline, err); io != Io::ok) {
                bodyError_ = Error::wrap("read request body", ioError(io, err));
                return fail(*bodyError_);
            }
        }
    }
    auto& body = parser_->get().body();
    for (;;) {
        if (!in_.empty()) {
            body.data = out.data();
            body.size = out.size();
            boost::beast::error_code ec;
            std::size_t used = 0;
            try {
                used = parser_->put(boost::asio::buffer(in_.data(), in_.size()), ec);
            } catch (const std::exception& e) {
                // Beast refuses a trailer field it cannot store (over 64 KiB) by throwing.
                body.data = nullptr;
                body.size = 0;
                bodyMalformed_ = true;
                bodyError_ = Error(fmt::format("malformed request body: {}", e.what()));
                return fail(*bodyError_);
            }
            in_.consume(used);
            const std::size_t produced = out.size() - body.size;
            body.data = nullptr;
            body.size = 0;
            if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more)
                ec = {};
            if (ec) {
                bodyMalformed_ = true;
                bodyError_ = Error(fmt::format("malformed request body: {}", ec.message()));
                return fail(*bodyError_);
            }
            if (parser_->is_done()) {
                bodyDone_ = true;
                if (handlerRunning_ && !std::exchange(bodyReceived_, true))
                    host_.watchHangup(slot_);
            }
            if (produced > 0 || bodyDone_)
                return produced;
            if (used > 0 && !in_.empty())
                continue; // framing consumed; the data may already be here
        }
        int err = 0;
        const Io io = fill(readDeadline, handlerRunning_, err);
        if (io != Io::ok) {
            if ((io == Io::eof || io == Io::failed) && handlerRunning_ && cancel_)
                cancel_->cancel(CancelCause::canceled); // the client went away mid-body
            bodyError_ = Error::wrap("read request body", ioError(io, err));
            return fail(*bodyError_);
        }
    }
}

bool Connection::drainBody()
{
    if (bodyDone_)
        return true;
    if (bodyError_ || bodyAbandoned_ || (expectContinue_ && !continueSent_))
        return false; // the client may not even send the body
    char scratch[16 * 1024];
    std::size_t total = 0;
    while (total <= kMaxDrainBytes) {
        auto n = readBody(scratch);
        if (!n)
            return false;
        if (*n == 0)
            return true;
        total += *n;
    }
    bodyAbandoned_ = true;
    return false;
}

void Connection::lingeringClose()
{
    ::shutdown(fd_, SHUT_WR);
    const TimePoint until = Clock::now() + kLingerTime;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
        in_.consume(in_.size());
        int err = 0;
        if (fill(until, false, err) != Io::ok)
            return;
        dropped += in_.size();
    }
}

void Connection::reject(int status)
{
    const std::string reason = reasonPhrase(status);
    const std::string body = fmt::format("{} {}", status, reason);
    const std::string response = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; "
                                             "charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                             status, reason, body.size(), body);
    int err = 0;
    if (sendAll(response, Clock::now() + limits_.writeTimeout, err) == Io::ok)
        lingeringClose();
}

void Connection::beginRequest()
{
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max()); // the handler's reader applies its own limit
    bodyDone_ = false;
    bodyReceived_ = false;
    bodyError_.reset();
    bodyMalformed_ = false;
    bodyAbandoned_ = false;
    expectContinue_ = false;
    continueSent_ = false;
}

void Connection::skipEmptyLines()
{
    std::size_t n = 0;
    const std::string_view buffered(in_.data(), in_.size());
    for (;;) {
        if (buffered.substr(n).starts_with("\r\n"))
            n += 2;
        else if (buffered.substr(n).starts_with("\n"))
            n += 1;
        else
            break;
    }
    in_.consume(n);
}

std::optional<int> Connection::readHeader(TimePoint deadline)
{
    const std::size_t limit = limits_.maxHeaderBytes;
    // The parser takes the header field by field as lines complete, so its own limit covers only
    // what one call sees; the whole header is counted here.
    std::size_t taken = 0;
    for (;;) {
        // Empty lines before a request line are skipped, as a client may send one after a body.
        if (taken == 0)
            skipEmptyLines();
        if (!in_.empty()) {
            // The parser never sees more than the limit, so the header is refused at exactly one
            // byte over it, however the bytes arrived.
            const std::size_t offered = std::min(in_.size(), limit - taken);
            boost::beast::error_code ec;
            std::size_t used = 0;
            try {
                used = parser_->put(boost::asio::buffer(in_.data(), offered), ec);
            } catch (const std::length_error&) {
                return 431; // a field name or value longer than the parser can store (64 KiB)
            }
            in_.consume(used);
            taken += used;
            if (ec == bhttp::error::header_limit)
                return 431;
            if (ec && ec != bhttp::error::need_more)
                return 400;
            if (parser_->is_header_done())
                return 0;
            if (taken + (offered - used) >= limit)
                return 431; // the limit is reached and the header goes on
        }
        int err = 0;
        if (fill(deadline, false, err) != Io::ok)
            return std::nullopt; // slow, gone or broken clients get no answer
    }
}

int Connection::checkHeader() const
{
    const auto& msg = parser_->get();
    const std::size_t hostCount = msg.count(bhttp::field::host);
    if ((msg.version() >= 11 && hostCount == 0) || hostCount > 1)
        return 400;
    if (msg.count(bhttp::field::transfer_encoding) > 0) {
        // A body framed by anything but chunked last cannot be delimited: reading it as "no body"
        // would make its bytes the next request (RFC 9112, section 6.3).
        if (msg.count(bhttp::field::content_length) > 0 || !parser_->chunked())
            return 400;
    }
    if (const auto expect = msg[bhttp::field::expect]; !expect.empty()) {
        if (msg.version() < 11 || !iequals(std::string_view(expect.data(), expect.size()), "100-continue"))
            return 417;
    }
    return 0;
}

Request Connection::makeRequest(TimePoint start)
{
    const auto& msg = parser_->get();
    expectContinue_ = !msg[bhttp::field::expect].empty();
    Headers headers;
    for (const auto& field : msg)
        headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                    std::string_view(field.value().data(), field.value().size()));
    Request request(std::string(msg.method_string()), std::string(msg.target()), std::move(headers),
                    std::make_unique<ConnectionBody>(*this));

    readDeadline = start + limits_.requestTimeout;
    writeDeadline = Clock::now() + limits_.writeTimeout;
    bodyDone_ = parser_->is_done();
    bodyReceived_ = bodyDone_;
    if (const auto remaining = parser_->content_length_remaining(); remaining && *remaining <= in_.size())
        bodyReceived_ = true; // a small body usually comes with the header
    return request;
}

bool Connection::runHandler(ConnectionWriter& writer, Request& request)
{
    wake_->drainIfSignalled(); // a cancellation of the worker's previous request
    cancel_ = request.sharedCancellation();
    writer_ = &writer;
    bool threw = false;
    {
        const std::stop_callback onCancel(cancel_->token(), [wake = wake_] { wake->signal(); });
        host_.handlerStarted(slot_, cancel_);
        if (bodyReceived_)
            host_.watchHangup(slot_);
        handlerRunning_ = true;
        try {
            handler_(writer, request);
        } catch (...) {
            // A failing handler loses its own response, never the server.
            threw = true;
            host_.reportFailure(fmt::format("handler {} {}: {}", request.method, request.path,
                                            describeException(std::current_exception())));
        }
        handlerRunning_ = false;
        host_.handlerEnded(slot_);
    }
    writer_ = nullptr;
    cancel_.reset();
    return !threw;
}

bool Connection::finishResponse(ConnectionWriter& writer, bool handlerDone)
{
    if (!writer.headerSent()) {
        // Drained first, so the answer can say whether the connection stays open. A handler that
        // failed, or a body that turns out malformed only now (the handler never saw it), replaces
        // the answer not yet sent.
        const bool seenByHandler = bodyMalformed_;
        const bool bodyGone = drainBody();
        if (!handlerDone || (bodyMalformed_ && !seenByHandler)) {
            reject(handlerDone ? 400 : 500);
            return false;
        }
        if (!bodyGone)
            writer.closeAfterResponse();
    }
    if (!handlerDone)
        return false; // part of the answer is out: only closing tells the client it is cut short
    writer.finish();
    if (writer.failed())
        return false;
    if (!drainBody()) {
        lingeringClose();
        return false;
    }
    return !writer.mustClose();
}

bool Connection::serveRequest(TimePoint start)
{
    beginRequest();
    const std::optional<int> headerStatus = readHeader(start + std::min(limits_.headerTimeout, limits_.requestTimeout));
    if (!headerStatus)
        return false;
    if (const int status = *headerStatus != 0 ? *headerStatus : checkHeader(); status != 0) {
        reject(status);
        return false;
    }
    Request request = makeRequest(start);
    ConnectionWriter writer(*this, request.method == "HEAD", parser_->get().version(), parser_->keep_alive());
    const bool handlerDone = runHandler(writer, request);
    return finishResponse(writer, handlerDone);
}

bool Connection::headBuffered()
{
    if (in_.size() >= limits_.maxHeaderBytes)
        return true; // the worker answers 431
    const std::string_view buffered(in_.data(), in_.size());
    // The search goes on where it stopped, a few bytes back for an end split between two reads.
    const std::size_t from = headScan_ > 3 ? headScan_ - 3 : 0;
    const std::size_t crlf = buffered.find("\r\n\r\n", from);
    const std::size_t lf = buffered.find("\n\n", from);
    headScan_ = buffered.size();
    return crlf != std::string_view::npos || lf != std::string_view::npos;
}

void Connection::requestBegins()
{
    started_ = true;
    headScan_ = 0;
    if (served_) {
        requestStart_ = Clock::now();
        parkDeadline_ = requestStart_ + std::min(limits_.headerTimeout, limits_.requestTimeout);
    }
}

bool Connection::becomeIdle()
{
    started_ = false;
    headScan_ = 0;
    in_.release();
    parkDeadline_ = Clock::now() + limits_.idleTimeout;
    return host_.enterIdle(slot_);
}

ServedConnection::Intake Connection::take()
{
    using Intake = ServedConnection::Intake;
    thread_local std::vector<char> scratch(kParkedReadChunk);
    bool ended = false;
    while (in_.size() < limits_.maxHeaderBytes) {
        const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n > 0) {
            in_.append(scratch.data(), static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < scratch.size())
                break; // most likely all there is
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        ended = true; // end of stream or a failed socket
        break;
    }
    if (!started_) {
        // Empty lines before a request line are skipped, as a client may send one after a body.
        skipEmptyLines();
        if (!in_.empty()) {
            if (!host_.enterActive(slot_))
                return Intake::closed; // shutdown closed the idle connection first
            requestBegins();
        }
    }
    if (started_ && headBuffered())
        return Intake::ready; // a client that half-closed after its request still gets the answer
    return ended ? Intake::closed : Intake::waiting;
}

ServedConnection::Intake Connection::nextHeadWithin(std::chrono::milliseconds linger)
{
    if (host_.isShuttingDown())
        return ServedConnection::Intake::waiting;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(linger.count()));
    if (rc <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        return ServedConnection::Intake::waiting;
    return take();
}

bool Connection::serve(WakePipe& wake)
{
    wake_ = &wake;
    bool park = false;
    for (;;) {
        if (!serveRequest(requestStart_))
            break;
        served_ = true;
        started_ = false;
        skipEmptyLines();
        if (!in_.empty()) {
            // Pipelined: the next request is here already, whole or in part.
            requestBegins();
            if (headBuffered())
                continue;
            park = true;
            break;
        }
        const ServedConnection::Intake next = nextHeadWithin(kKeepAliveLinger);
        if (next == ServedConnection::Intake::ready)
            continue;
        if (next == ServedConnection::Intake::closed)
            break;
        if (started_) {
            park = true; // part of the next head came while we waited
            break;
        }
        park = becomeIdle();
        break;
    }
    wake_ = nullptr;
    return park;
}

void Connection::run()
{
    WakePipe wake;
    if (!wake.valid())
        return;
    for (;;) {
        switch (take()) {
        case ServedConnection::Intake::closed:
            return;
        case ServedConnection::Intake::ready:
            if (!serve(wake))
                return;
            break;
        case ServedConnection::Intake::waiting: {
            pollfd p{fd_, POLLIN, 0};
            const int rc = ::poll(&p, 1, pollTimeoutMs(parkDeadline_));
            if (rc == 0 || (rc < 0 && errno != EINTR))
                return; // slow, gone or broken clients get no answer
            break;
        }
        }
    }
}

} // namespace

std::string describeException(std::exception_ptr e)
{
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

class ConnectionState final : public Connection {
public:
    using Connection::Connection;
};

ServedConnection::ServedConnection(ConnectionSlot& slot, ConnectionHost& host, const Handler& handler,
                                   const ServerLimits& limits, TimePoint accepted)
    : conn_(std::make_unique<ConnectionState>(slot, host, handler, limits, accepted))
{}

ServedConnection::~ServedConnection() = default;

ServedConnection::Intake ServedConnection::take() { return conn_->take(); }
TimePoint ServedConnection::deadline() const noexcept { return conn_->deadline(); }
bool ServedConnection::started() const noexcept { return conn_->started(); }
bool ServedConnection::reused() const noexcept { return conn_->reused(); }
bool ServedConnection::serve(WakePipe& wake) { return conn_->serve(wake); }

void serveConnection(ConnectionSlot& slot, ConnectionHost& host, const Handler& handler, const ServerLimits& limits)
{
    Connection(slot, host, handler, limits, Clock::now()).run();
}

} // namespace tarvikvx::platform::http::detail
