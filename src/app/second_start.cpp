/*
 * Probes whether a helper already answers on the loopback port, and picks the desktop notification
 * after a failed server start. helperAnswersOn connects without blocking, sends one request for
 * the health route and reads the reply, with every wait bounded by one two-second deadline.
 * tellDesktopServerStartFailed uses that probe to choose between the "running" and "failed"
 * titles, both naming the log.
 */
#include "app/second_start.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "app/start_line.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace {

constexpr std::chrono::milliseconds kProbeDeadline{2000};
// The check comes before each read, so the answer may grow to 4096 + 1023 bytes before reading
// stops.
constexpr std::size_t kProbeAnswerLimit = 4096;

// One owned socket.
class Socket {
public:
    // Non-blocking, so connect returns EINPROGRESS instead of waiting; a failed socket leaves fd_
    // negative, which the caller checks.
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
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

// The time left is recomputed at each call, so all waits share one deadline; with 300 ms left,
// poll waits 300 ms. Timeout, poll failure or only unasked events give false.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1 && (p.revents & events) != 0;
}

} // namespace

bool helperAnswersOn(int port)
{
    const auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
    const Socket s;
    if (s.fd() < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only an immediate failure ends the probe here; writability then shows that the connect
    // finished, and SO_ERROR gives its result.
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
        return false;
    if (!waitFor(s.fd(), POLLOUT, deadline))
        return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
        return false;
    const std::string request =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send counts as no helper.
    if (::send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    std::string answer;
    char buf[1024];
    while (answer.size() < kProbeAnswerLimit && waitFor(s.fd(), POLLIN, deadline)) {
        const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        // Zero means the server closed the connection, as Connection: close asks, so the answer is
        // complete.
        if (n <= 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    // Both the status line and the JSON status are required; another server answering 200 without
    // them counts as no helper.
    return answer.starts_with("HTTP/1.1 200") && answer.find("\"status\":\"ok\"") != std::string::npos;
}

void tellDesktopServerStartFailed(int port, const std::filesystem::path& logPath, const std::filesystem::path& home,
                                  const ui::Notifier& notify)
{
    // With no notifier nothing is probed or shown.
    if (!notify)
        return;
    const std::string log = "Günlük: " + pathForPeople(logPath, home);
    // Can hold up the notification for up to two seconds.
    const bool running = helperAnswersOn(port);
    const platform::Status shown = running
        ? notify(kAlreadyRunningTitle, "Saat yanındaki ikon üzerinden ayarlara ulaşabilirsin. " + log)
        : notify(kStartFailedTitle, log);
    if (!shown)
        smartlog::logger().Warning("ui", "Toast bildirimi gönderilemedi", shown.error().text());
}

} // namespace tarvikvx
