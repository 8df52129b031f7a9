// Everything a local program or web page sends to the port goes through the connection loop first.
// The harness writes the input into one end of a socket pair as a client would (then closes its
// sending side) and runs the real connection code on the other end with a handler that reads the body
// in small pieces under a limit, answers, and sometimes streams or ignores the body, so request
// lines, header fields, chunked and sized bodies, pipelining, draining and error answers are all
// reached. Time limits are short so a stall shows up as a slow input rather than a hang.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/connection.hpp"
#include "platform/http/fd.hpp"

namespace http = tarvikvx::platform::http;
namespace detail = tarvikvx::platform::http::detail;

namespace {

class Host final : public detail::ConnectionHost {
public:
    bool enterIdle(detail::ConnectionSlot&) override { return true; }
    bool enterActive(detail::ConnectionSlot&) override { return true; }
    void handlerStarted(detail::ConnectionSlot&, std::shared_ptr<http::Cancellation>) override {}
    void watchHangup(detail::ConnectionSlot&) override {}
    void handlerEnded(detail::ConnectionSlot&) override {}
    bool isShuttingDown() override { return false; }
    void reportFailure(std::string_view) override {}
};

void handle(http::ResponseWriter& w, http::Request& r)
{
    if (r.path == "/skip") { // the body is left for the connection to drain
        w.writeHeader(204);
        return;
    }
    r.setBodyLimit(2048);
    std::string body;
    char piece[97];
    for (;;) {
        auto n = r.read(piece);
        if (!n) {
            const bool tooLarge = tarvikvx::platform::errors::is(n.error(), http::errBodyTooLarge());
            w.writeHeader(tooLarge ? 413 : 400);
            (void)w.write(n.error().text());
            return;
        }
        if (*n == 0)
            break;
        body.append(piece, *n);
    }
    w.header().set("Content-Type", "text/plain");
    w.header().set("X-Echo", r.headers.get("X-Echo"));
    if (r.path == "/stream") {
        (void)w.write(body.substr(0, body.size() / 2));
        (void)w.flush();
        (void)w.write(body.substr(body.size() / 2));
        return;
    }
    (void)w.write(r.method);
    (void)w.write(r.target);
    (void)w.write(body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    tarvikvx::platform::fs::UniqueFd server(fds[0]);
    tarvikvx::platform::fs::UniqueFd client(fds[1]);
    if (!detail::setNonBlocking(server.get()))
        std::abort();

    std::string answer;
    std::thread peer([&] {
        std::string_view in(reinterpret_cast<const char*>(data), size);
        while (!in.empty()) {
            const ssize_t n = ::send(client.get(), in.data(), in.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break; // the server closed early; the rest is never read
            in.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(client.get(), SHUT_WR);
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
    });

    http::ServerLimits limits;
    limits.headerTimeout = std::chrono::milliseconds(500);
    limits.requestTimeout = std::chrono::milliseconds(1000);
    limits.writeTimeout = std::chrono::milliseconds(1000);
    limits.idleTimeout = std::chrono::milliseconds(500);
    limits.maxHeaderBytes = 4096;

    Host host;
    const http::Handler handler = handle;
    {
        detail::ConnectionSlot slot(std::move(server)); // closes the socket when it goes
        detail::serveConnection(slot, host, handler, limits);
    }
    peer.join();

    if (!answer.empty() && !answer.starts_with("HTTP/1."))
        std::abort(); // every answer starts with a status line
    return 0;
}
