#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http/connection.hpp"
#include "platform/http/fd.hpp"

namespace tarvikvx::platform::http {

using detail::ConnectionSlot;
using detail::Phase;
using detail::UniqueFd;
using detail::WakePipe;

namespace {

Error systemError(std::string_view op, int err) { return Error(fmt::format("{}: {}", op, std::strerror(err))); }

#ifdef POLLRDHUP
constexpr short kHangupEvents = POLLRDHUP;
#else
// Without POLLRDHUP readable data is the only sign; a peek then tells an end from pipelined bytes.
constexpr short kHangupEvents = POLLIN;
#endif

// How long a handler runs before the watcher looks out for its client hanging up.
constexpr auto kWatchDelay = std::chrono::milliseconds(10);

} // namespace

// ---- Listener ---------------------------------------------------------------------------------

Result<Listener> Listener::bind(std::string_view ipv4, std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const std::string ip(ipv4);
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
        return fail(fmt::format("invalid IPv4 address {:?}", ip));

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (!fd)
        return fail(systemError("socket", errno));
    if (!detail::setNonBlockingCloexec(fd.get()))
        return fail(systemError("fcntl", errno));
    // Lets a restarted helper take the port while old connections linger in TIME_WAIT; a live
    // listener on the port still makes bind fail.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail(systemError("bind", errno));
    if (::listen(fd.get(), SOMAXCONN) != 0)
        return fail(systemError("listen", errno));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return fail(systemError("getsockname", errno));
    return Listener(fd.release(), ip, ntohs(bound.sin_port));
}

Listener::Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), ip_(std::move(o.ip_)), port_(o.port_) {}

Listener& Listener::operator=(Listener&& o) noexcept
{
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        ip_ = std::move(o.ip_);
        port_ = o.port_;
    }
    return *this;
}

Listener::~Listener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string Listener::address() const { return fmt::format("{}:{}", ip_, port_); }

const Error& errServerClosed()
{
    static const Error marker("http: Server closed");
    return marker;
}

const Error& errShutdownDeadline()
{
    static const Error marker("context deadline exceeded");
    return marker;
}

// ---- Server -----------------------------------------------------------------------------------

struct Server::Impl final : detail::ConnectionHost {
    struct Conn {
        std::shared_ptr<ConnectionSlot> slot;
        std::thread thread;
        bool done = false;
    };

    Impl(Listener l, Handler h, ServerLimits lim)
        : listener(std::move(l)), handler(std::move(h)), limits(lim), address(listener.address())
    {
        watcher = std::thread([this] { watchLoop(); });
    }

    ~Impl() override
    {
        {
            std::unique_lock lock(mu);
            shuttingDown = true;
            for (auto& c : conns) {
                if (c.slot->phase != Phase::closed)
                    ::shutdown(c.slot->fd, SHUT_RDWR);
                if (c.slot->cancel)
                    c.slot->cancel->cancel(CancelCause::canceled);
            }
            serveWake.signal();
            changed.wait(lock, [&] { return !serving; });
            // Handlers are cancelled and their sockets shut; they have to notice it before we can go.
            changed.wait(lock, [&] { return std::all_of(conns.begin(), conns.end(), [](const Conn& c) { return c.done; }); });
            stopWatcher = true;
        }
        watchWake.signal();
        watcher.join();
        reap(true);
    }

    // ---- ConnectionHost
    bool enterIdle(ConnectionSlot& slot) override
    {
        const std::lock_guard lock(mu);
        if (shuttingDown)
            return false;
        slot.phase = Phase::idle;
        return true;
    }

    bool enterActive(ConnectionSlot& slot) override
    {
        const std::lock_guard lock(mu);
        if (shuttingDown)
            return false;
        slot.phase = Phase::active;
        return true;
    }

    void handlerStarted(ConnectionSlot& slot, std::shared_ptr<Cancellation> cancel) override
    {
        const std::lock_guard lock(mu);
        slot.phase = Phase::busy;
        slot.cancel = std::move(cancel);
        slot.watchHangup = false;
        ++slot.generation;
        if (shuttingDown)
            slot.cancel->cancel(CancelCause::canceled);
    }

    // The watcher takes a socket into its poll set only once its handler has run for kWatchDelay: a
    // quick request ends before anyone looks, and costs the watcher nothing.
    void watchHangup(ConnectionSlot& slot) override
    {
        bool wake = false;
        {
            const std::lock_guard lock(mu);
            slot.watchHangup = true;
            slot.watchFrom = std::chrono::steady_clock::now() + kWatchDelay;
            wake = std::exchange(watcherAsleep, false); // it has to start timing this one
        }
        if (wake)
            watchWake.signal();
    }

    void handlerEnded(ConnectionSlot& slot) override
    {
        bool wasPolled = false;
        {
            const std::lock_guard lock(mu);
            slot.phase = Phase::active;
            slot.cancel.reset();
            slot.watchHangup = false;
            wasPolled = std::exchange(slot.polled, false);
            ++slot.generation;
        }
        // The watcher lets go of the socket, which may be closed next (poll would keep it alive).
        if (wasPolled)
            watchWake.signal();
    }

    bool isShuttingDown() override
    {
        const std::lock_guard lock(mu);
        return shuttingDown;
    }

    // ---- connections
    void startConnection(UniqueFd fd)
    {
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
        ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
        const std::lock_guard lock(mu);
        auto slot = std::make_shared<ConnectionSlot>(fd.release());
        auto it = conns.insert(conns.end(), Conn{slot, {}, false});
        try {
            it->thread = std::thread([this, it, slot] {
                detail::serveConnection(*slot, *this, handler, limits);
                {
                    const std::lock_guard l(mu);
                    slot->phase = Phase::closed;
                    slot->cancel.reset();
                    slot->watchHangup = false;
                    slot->polled = false;
                }
                // Closed only after the phase says so: shutdown never touches a reused descriptor.
                ::close(slot->fd);
                {
                    const std::lock_guard l(mu);
                    it->done = true;
                }
                changed.notify_all();
            });
        } catch (const std::system_error&) {
            ::close(slot->fd); // no thread for it: drop the connection, keep serving
            conns.erase(it);
        }
    }

    // Joins finished connection threads (all of them when everything is done).
    void reap(bool all)
    {
        std::list<Conn> finished;
        {
            const std::lock_guard lock(mu);
            for (auto it = conns.begin(); it != conns.end();) {
                auto next = std::next(it);
                if (it->done || all)
                    finished.splice(finished.end(), conns, it);
                it = next;
            }
        }
        for (auto& c : finished) {
            if (c.thread.joinable())
                c.thread.join();
        }
    }

    bool liveConnectionsLocked() const
    {
        return std::any_of(conns.begin(), conns.end(), [](const Conn& c) { return !c.done; });
    }

    // ---- client-gone watcher
    void watchLoop()
    {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::shared_ptr<ConnectionSlot>, std::uint64_t>> watched;
        for (;;) {
            fds.assign(1, pollfd{watchWake.readFd(), POLLIN, 0});
            watched.clear();
            int timeoutMs = -1;
            {
                const std::lock_guard lock(mu);
                if (stopWatcher)
                    return;
                const auto now = std::chrono::steady_clock::now();
                auto nextDue = std::chrono::steady_clock::time_point::max();
                for (const auto& c : conns) {
                    ConnectionSlot& slot = *c.slot;
                    if (slot.phase != Phase::busy || !slot.watchHangup)
                        continue;
                    if (slot.watchFrom > now) {
                        nextDue = std::min(nextDue, slot.watchFrom);
                        continue;
                    }
                    slot.polled = true;
                    fds.push_back(pollfd{slot.fd, kHangupEvents, 0});
                    watched.emplace_back(c.slot, slot.generation);
                }
                if (nextDue != std::chrono::steady_clock::time_point::max()) {
                    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextDue - now);
                    timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, wait.count()));
                }
                // Asleep for good: a new watch has to wake it to be timed.
                watcherAsleep = timeoutMs < 0;
            }
            const int rc = ::poll(fds.data(), fds.size(), timeoutMs);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (fds[0].revents != 0)
                watchWake.drain();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents != 0)
                    checkHangup(*watched[i - 1].first, watched[i - 1].second);
            }
        }
    }

    void checkHangup(ConnectionSlot& slot, std::uint64_t generation)
    {
        const std::lock_guard lock(mu);
        if (slot.phase != Phase::busy || !slot.watchHangup || slot.generation != generation)
            return; // the request it was about is over
        char byte = 0;
        const ssize_t n = ::recv(slot.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // Either the client is gone, or it sent the next request already: that cannot be told apart
        // from an end without consuming it, so the watch ends either way.
        slot.watchHangup = false;
        slot.polled = false;
        if (n <= 0 && slot.cancel)
            slot.cancel->cancel(CancelCause::canceled);
    }

    Listener listener;
    Handler handler;
    const ServerLimits limits;
    const std::string address;

    std::mutex mu;
    std::condition_variable changed;
    bool shuttingDown = false;
    bool serving = false;
    bool stopWatcher = false;
    bool watcherAsleep = false; // the watcher polls without a timeout
    std::list<Conn> conns;
    std::vector<std::function<void()>> actions;
    WakePipe serveWake;
    WakePipe watchWake;
    std::thread watcher;
};

Server::Server(Listener listener, Handler handler, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(listener), std::move(handler), limits))
{
}

Server::~Server() = default;

std::string Server::address() const { return impl_->address; }

void Server::onShutdown(std::function<void()> action)
{
    const std::lock_guard lock(impl_->mu);
    impl_->actions.push_back(std::move(action));
}

Status Server::serve()
{
    Impl& s = *impl_;
    {
        const std::lock_guard lock(s.mu);
        if (s.shuttingDown || s.listener.fd() < 0)
            return fail(errServerClosed());
        if (s.serving)
            return fail("http: server is already serving");
        s.serving = true;
    }
    Status result = ok();
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        pollfd fds[2] = {{s.listener.fd(), POLLIN, 0}, {s.serveWake.readFd(), POLLIN, 0}};
        const int timeout = backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1;
        const int rc = ::poll(fds, 2, timeout);
        if (rc < 0 && errno != EINTR) {
            result = fail(systemError("poll", errno));
            break;
        }
        {
            const std::lock_guard lock(s.mu);
            if (s.shuttingDown) {
                result = fail(errServerClosed());
                break;
            }
        }
        if (rc <= 0 || !(fds[0].revents & POLLIN))
            continue;
        UniqueFd client(::accept(s.listener.fd(), nullptr, nullptr));
        if (!client) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO)
                continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory for a moment: wait rather than spin, as others close.
                backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
                continue;
            }
            result = fail(systemError("accept", err));
            break;
        }
        backoff = std::chrono::milliseconds(0);
        if (!detail::setNonBlockingCloexec(client.get()))
            continue;
        s.startConnection(std::move(client));
        s.reap(false);
    }
    {
        const std::lock_guard lock(s.mu);
        const Listener closing = std::move(s.listener); // frees the port now
        s.serving = false;
    }
    s.changed.notify_all();
    return result;
}

Status Server::shutdown(std::chrono::milliseconds deadline)
{
    Impl& s = *impl_;
    const TimePoint until = Clock::now() + deadline;
    std::vector<std::function<void()>> actions;
    {
        std::unique_lock lock(s.mu);
        const bool first = !s.shuttingDown;
        s.shuttingDown = true;
        s.serveWake.signal();
        // The port must be free when shutdown returns, so wait for the accept loop to let go of it.
        s.changed.wait_until(lock, until, [&] { return !s.serving; });
        if (!s.serving)
            const Listener closing = std::move(s.listener);
        for (auto& c : s.conns) {
            if (c.slot->phase == Phase::idle)
                ::shutdown(c.slot->fd, SHUT_RDWR);
            else if (c.slot->phase == Phase::busy && c.slot->cancel)
                c.slot->cancel->cancel(CancelCause::canceled);
        }
        if (first)
            actions = std::move(s.actions);
    }

    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t running = 0;
    };
    auto pending = std::make_shared<Pending>();
    for (auto& action : actions) {
        {
            const std::lock_guard lock(pending->mu);
            ++pending->running;
        }
        try {
            // Detached: an action that outlives the deadline must not hold up the caller.
            std::thread([action = std::move(action), pending] {
                try {
                    action();
                } catch (...) {
                }
                {
                    const std::lock_guard lock(pending->mu);
                    --pending->running;
                }
                pending->cv.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            const std::lock_guard lock(pending->mu);
            --pending->running;
        }
    }

    bool finished = false;
    {
        std::unique_lock lock(s.mu);
        finished = s.changed.wait_until(lock, until, [&] { return !s.liveConnectionsLocked(); });
    }
    s.reap(false);
    {
        std::unique_lock lock(pending->mu);
        pending->cv.wait_until(lock, until, [&] { return pending->running == 0; });
    }
    if (!finished)
        return fail(errShutdownDeadline());
    return ok();
}

} // namespace tarvikvx::platform::http
