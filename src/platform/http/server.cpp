#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/http/connection.hpp"
#include "platform/http/fd.hpp"

namespace tarvikvx::platform::http {

using detail::ConnectionSlot;
using detail::describeException;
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

// How long past shutdown's deadline an action that was given that deadline may take to say it ran out
// of time (its own words say more than the server's).
constexpr auto kActionGrace = std::chrono::milliseconds(200);

// How long a handler runs before the watcher looks out for its client hanging up.
constexpr auto kWatchDelay = std::chrono::milliseconds(10);

// Descriptors left for everything but connections and the workers' wake pipes: card drivers, the log,
// state files, processes the helper starts.
constexpr std::size_t kReservedDescriptors = 256;

// Accepted sockets waiting for the poller; the accept loop waits while there are this many.
constexpr std::size_t kMaxPendingArrivals = 64;
// After a failed epoll_wait or poll: a pause, so that a lasting failure does not spin a core.
constexpr auto kPollFailurePause = std::chrono::milliseconds(10);
// The poller's tick when no epoll set could be made (arrivals are then only looked at this often).
constexpr auto kNoEpollTick = std::chrono::milliseconds(50);
// Accepting while out of descriptors or memory backs off from the first step to the cap, doubling
// (as Go's net/http does), and the full poller is looked at again this often.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffCap = std::chrono::milliseconds(1000);
constexpr int kFullPollerRecheckMs = 5;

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

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(systemError("socket", errno));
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
    return Listener(std::move(fd), ip, ntohs(bound.sin_port));
}

Listener::Listener(Listener&& o) noexcept = default;
Listener& Listener::operator=(Listener&& o) noexcept = default;
Listener::~Listener() = default;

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

// Threads: the caller's serve() accepts; the poller owns the parked connections (the epoll set, their
// deadlines, what they read while parked) and admits new ones; workers serve connections with a
// whole request head; the watcher looks out for clients that hang up during a request. A connection
// belongs to exactly one of the poller and a worker at a time, handed over through the lists below.
//
// Locking: connsMu guards the connection registry, the hand-over lists, the action list and the
// serving flag; workMu guards the ready queue and the workers. Neither is taken per byte, and a
// request touches only its own slot (atomics, and the slot's lock that only the watcher and shutdown
// share) and the read-only shuttingDown flag.
struct Server::Impl final : detail::ConnectionHost {
    struct Conn {
        Conn(UniqueFd fd, Impl& server, TimePoint accepted)
            : slot(std::make_shared<ConnectionSlot>(std::move(fd))),
              served(*slot, server, server.handler, server.limits, accepted)
        {}
        std::shared_ptr<ConnectionSlot> slot;
        detail::ServedConnection served;
        TimePoint parkedAt{}; // the poller's own
    };
    using ConnPtr = std::shared_ptr<Conn>;
    struct Arrival {
        UniqueFd fd;
        TimePoint accepted;
    };

    Impl(Listener l, Handler h, ServerLimits lim, FailureLog log)
        : listener(std::move(l)),
          handler(std::move(h)),
          limits(lim),
          failureLog(std::move(log)),
          address(listener.address()),
          connectionCap(connectionBudget(lim)),
          epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (epoll)
            watchForWakes();
        watcher = std::thread([this] { watchLoop(); });
        poller = std::thread([this] { pollLoop(); });
    }

    ~Impl() override
    {
        shuttingDown.store(true);
        serveWake.signal();
        {
            std::unique_lock lock(connsMu);
            changed.wait(lock, [&] { return !serving; });
            for (const ConnPtr& c : conns) {
                c->slot->withSocket([](int fd) { ::shutdown(fd, SHUT_RDWR); });
                c->slot->cancelNow();
            }
            // Handlers are cancelled and their sockets shut; they have to notice it before we can go.
            changed.wait(lock, [&] { return !liveConnectionsLocked(); });
            stopWatcher = true;
            stopPoller = true;
        }
        watchWake.signal();
        pollWake.signal();
        watcher.join();
        poller.join();
        {
            const std::lock_guard lock(workMu);
            stopWorkers = true;
        }
        workCv.notify_all();
        for (auto& t : workers)
            t.join();
        for (auto& t : actionThreads)
            t.join();
    }

    // Descriptors kept out of the connections' reach: card drivers, the log, state files, the workers'
    // wake pipes and the server's own.
    static std::size_t connectionBudget(const ServerLimits& lim)
    {
        const std::size_t wanted = std::max<std::size_t>(1, lim.maxConnections);
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
            return wanted;
        const std::size_t reserved = kReservedDescriptors + 2 * lim.maxWorkers;
        if (rl.rlim_cur <= reserved)
            return 1;
        return std::min<std::size_t>(wanted, rl.rlim_cur - reserved);
    }

    // ---- ConnectionHost
    // Shutdown claims an idle connection by moving it from idle to closed, the connection takes up a
    // request by moving it from idle to active; whichever comes first decides. A connection going
    // idle stores its phase before it reads shuttingDown, and shutdown sets shuttingDown before it
    // reads the phases (both sequentially consistent), so it cannot stay idle unnoticed either.
    bool enterIdle(ConnectionSlot& slot) override
    {
        slot.phase.store(Phase::idle);
        return !shuttingDown.load();
    }

    bool enterActive(ConnectionSlot& slot) override
    {
        Phase expected = Phase::idle;
        return slot.phase.compare_exchange_strong(expected, Phase::active) || expected == Phase::active;
    }

    void handlerStarted(ConnectionSlot& slot, std::shared_ptr<Cancellation> cancel) override
    {
        slot.setCancel(std::move(cancel));
        slot.phase.store(Phase::busy, std::memory_order_release);
    }

    // The watcher takes a socket into its poll set only once its handler has run for kWatchDelay: a
    // quick request ends before anyone looks, and costs the watcher nothing. Only a watcher waiting
    // without a timeout has to be woken to time it; one that is timing others comes back on its own.
    void watchHangup(ConnectionSlot& slot) override
    {
        slot.watchFrom.store((Clock::now() + kWatchDelay).time_since_epoch().count());
        // Read before it is written, so that busy connections do not pass the flag's cache line around.
        if (watcherAsleep.load() && watcherAsleep.exchange(false))
            watchWake.signal();
    }

    void handlerEnded(ConnectionSlot& slot) override
    {
        slot.watchFrom.store(0);
        slot.generation.fetch_add(1);
        slot.phase.store(Phase::active, std::memory_order_release);
        slot.setCancel(nullptr);
        // The watcher lets go of the socket, which may be closed next (poll would keep it alive).
        if (slot.polled.load() && slot.polled.exchange(false))
            watchWake.signal();
    }

    bool isShuttingDown() override { return shuttingDown.load(std::memory_order_acquire); }

    void reportFailure(std::string_view what) override
    {
        if (!failureLog)
            return;
        try {
            failureLog(what);
        } catch (...) {
            // ignored: a failing log must not take the connection down with it
        }
    }

    // ---- accepting: the caller's thread hands each socket to the poller
    void arrive(UniqueFd fd)
    {
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
        ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
        {
            const std::lock_guard lock(connsMu);
            arrivals.push_back(Arrival{std::move(fd), Clock::now()});
        }
        pollWake.signal();
    }

    // Whether the poller has taken up what was accepted so far; until then, what comes next waits
    // in the kernel's backlog, which costs us no descriptor.
    bool roomForArrivals()
    {
        const std::lock_guard lock(connsMu);
        return arrivals.size() < kMaxPendingArrivals;
    }

    // ---- the poller: parked connections
    void watchForWakes()
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr; // the wake pipe
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, pollWake.readFd(), &ev);
    }

    void park(const ConnPtr& c)
    {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = c.get();
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, c->slot->fd, &ev) != 0) {
            reportFailure(fmt::format("park connection: {}", std::strerror(errno)));
            finish(c);
            return;
        }
        c->parkedAt = Clock::now();
        parked.emplace(c.get(), c);
        // What came while it was handed over is read now: epoll reports only what arrives later.
        handleParked(c);
    }

    void unpark(const ConnPtr& c)
    {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c->slot->fd, nullptr);
        parked.erase(c.get());
    }

    void handleParked(const ConnPtr& c)
    {
        switch (c->served.take()) {
        case detail::ServedConnection::Intake::waiting:
            return;
        case detail::ServedConnection::Intake::ready:
            unpark(c);
            enqueue(c);
            return;
        case detail::ServedConnection::Intake::closed:
            unpark(c);
            finish(c);
            return;
        }
    }

    // Which parked connection makes room for a newcomer when the server is full, lowest first: a
    // keep-alive connection waiting for its next request (its client opens another when it needs
    // one), then one that has taken long over its head (a client on this machine sends its head at
    // once), then a new one that has sent nothing yet; among equals, the one parked longest.
    // Connections being served are never dropped.
    static int evictionRank(const Conn& c)
    {
        if (!c.served.started())
            return c.served.reused() ? 0 : 2;
        return 1;
    }

    bool makeRoom()
    {
        ConnPtr victim;
        for (const auto& [raw, c] : parked) {
            const int rank = evictionRank(*c);
            const bool better = !victim || rank < evictionRank(*victim) ||
                (rank == evictionRank(*victim) && c->parkedAt < victim->parkedAt);
            if (better)
                victim = c;
        }
        if (!victim)
            return false;
        unpark(victim);
        finish(victim);
        return true;
    }

    void admit(Arrival arrival)
    {
        std::size_t live = 0;
        {
            const std::lock_guard lock(connsMu);
            live = conns.size();
        }
        if (live >= connectionCap) {
            // Full: a waiting connection is dropped for the newcomer, or the newcomer is turned away.
            refused.fetch_add(1, std::memory_order_relaxed);
            if (!makeRoom())
                return; // the arrival's descriptor closes here
        }
        ConnPtr c;
        try {
            c = std::make_shared<Conn>(std::move(arrival.fd), *this, arrival.accepted);
        } catch (const std::exception& e) {
            reportFailure(fmt::format("admit connection: {}", e.what()));
            return;
        }
        {
            const std::lock_guard lock(connsMu);
            conns.insert(c);
        }
        park(c);
    }

    // The poller's wait: until the earliest parked deadline (TimePoint{}: none).
    TimePoint earliestDeadline() const
    {
        TimePoint earliest{};
        for (const auto& [raw, c] : parked) {
            if (earliest == TimePoint{} || c->served.deadline() < earliest)
                earliest = c->served.deadline();
        }
        return earliest;
    }

    void expireParked()
    {
        const TimePoint now = Clock::now();
        std::vector<ConnPtr> late;
        for (const auto& [raw, c] : parked) {
            if (c->served.deadline() <= now)
                late.push_back(c);
        }
        // Slow, gone or broken clients get no answer.
        for (const ConnPtr& c : late) {
            unpark(c);
            finish(c);
        }
    }

    void pollLoop()
    {
        std::vector<epoll_event> events(64);
        for (;;) {
            std::vector<Arrival> newcomers;
            std::vector<ConnPtr> returning;
            {
                const std::lock_guard lock(connsMu);
                if (stopPoller)
                    break;
                newcomers.swap(arrivals);
                returning.swap(toPark);
            }
            for (ConnPtr& c : returning)
                park(c);
            for (Arrival& a : newcomers)
                admit(std::move(a));
            const int n = epoll ? ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()),
                                               detail::pollTimeoutMs(earliestDeadline()))
                                : (std::this_thread::sleep_for(kNoEpollTick), 0);
            if (n < 0 && errno != EINTR) {
                reportFailure(fmt::format("epoll_wait: {}", std::strerror(errno)));
                std::this_thread::sleep_for(kPollFailurePause);
            }
            for (int i = 0; i < n; ++i) {
                if (events[static_cast<std::size_t>(i)].data.ptr == nullptr) {
                    pollWake.drain();
                    continue;
                }
                const auto it = parked.find(static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr));
                if (it != parked.end())
                    handleParked(ConnPtr(it->second));
            }
            expireParked();
        }
        // Only once every connection has ended; whatever is still parked goes now.
        std::vector<ConnPtr> rest;
        for (const auto& [raw, c] : parked)
            rest.push_back(c);
        for (const ConnPtr& c : rest) {
            unpark(c);
            finish(c);
        }
    }

    // The connection's socket closes and it leaves the registry.
    void finish(const ConnPtr& c)
    {
        c->slot->closeSocket();
        {
            const std::lock_guard lock(connsMu);
            conns.erase(c);
        }
        changed.notify_all();
    }

    // ---- workers
    void enqueue(ConnPtr c)
    {
        {
            const std::lock_guard lock(workMu);
            ready.push_back(std::move(c));
            // Each idle worker takes one waiting connection; more waiting than that needs another.
            if (ready.size() > idleWorkers && workers.size() < std::max<std::size_t>(1, limits.maxWorkers)) {
                try {
                    workers.emplace_back([this] { workLoop(); });
                } catch (const std::system_error& e) {
                    // The workers there are take it up; with none at all it waits for the next try.
                    reportFailure(fmt::format("start worker: {}", e.what()));
                }
            }
        }
        workCv.notify_one();
    }

    void workLoop()
    {
        WakePipe wake;
        for (;;) {
            ConnPtr c;
            {
                std::unique_lock lock(workMu);
                ++idleWorkers;
                workCv.wait(lock, [&] { return stopWorkers || !ready.empty(); });
                --idleWorkers;
                if (ready.empty())
                    return;
                c = std::move(ready.front());
                ready.pop_front();
            }
            bool parkAgain = false;
            try {
                parkAgain = wake.valid() && c->served.serve(wake);
            } catch (...) {
                reportFailure(fmt::format("connection: {}", describeException(std::current_exception())));
            }
            if (!parkAgain) {
                finish(c);
                continue;
            }
            {
                const std::lock_guard lock(connsMu);
                toPark.push_back(std::move(c));
            }
            pollWake.signal();
        }
    }

    // A connection whose client has sent (part of) a request already is not idle, whatever its
    // thread is doing: that request is served like one in progress.
    static void closeIfIdle(ConnectionSlot& slot)
    {
        if (slot.phase.load() != Phase::idle)
            return;
        slot.withSocket([&](int fd) {
            char byte = 0;
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
                return;
            Phase expected = Phase::idle;
            if (slot.phase.compare_exchange_strong(expected, Phase::closed))
                ::shutdown(fd, SHUT_RDWR);
        });
    }

    bool liveConnectionsLocked() const { return !conns.empty(); }

    // ---- shutdown actions
    // Each runs on a thread of its own, so one that blocks holds up neither the others nor the caller.
    void startActions(std::vector<ShutdownAction> list, TimePoint deadline)
    {
        for (auto& action : list) {
            {
                const std::lock_guard lock(connsMu);
                ++actionsRunning;
            }
            try {
                actionThreads.emplace_back([this, action = std::move(action), deadline]() mutable {
                    Status result = ok();
                    try {
                        result = action(deadline);
                    } catch (...) {
                        result = fail(fmt::format("shutdown action: {}", describeException(std::current_exception())));
                    }
                    // Counted as done before whatever the action holds is released with it.
                    {
                        const std::lock_guard lock(connsMu);
                        if (!result)
                            actionErrors.push_back(std::move(result.error()));
                        --actionsRunning;
                    }
                    changed.notify_all();
                });
            } catch (const std::system_error& e) {
                const std::lock_guard lock(connsMu);
                --actionsRunning;
                actionErrors.push_back(Error(fmt::format("start shutdown action: {}", e.what())));
            }
        }
    }

    // ---- client-gone watcher
    using Watched = std::vector<std::pair<std::shared_ptr<ConnectionSlot>, std::uint64_t>>;

    // One look at the busy connections (under connsMu): the sockets due for watching go into fds,
    // and the result is the poll timeout until the next one falls due (-1: none).
    int scanWatches(std::vector<pollfd>& fds, Watched& watched)
    {
        fds.resize(1);
        watched.clear();
        const auto now = Clock::now().time_since_epoch().count();
        auto nextDue = std::numeric_limits<Clock::rep>::max();
        for (const ConnPtr& c : conns) {
            ConnectionSlot& slot = *c->slot;
            const Clock::rep from = slot.watchFrom.load();
            if (from == 0 || slot.phase.load() != Phase::busy)
                continue;
            if (from > now) {
                nextDue = std::min(nextDue, from);
                continue;
            }
            const std::uint64_t gen = slot.generation.load();
            // Marked before the second look, so a handler that ends meanwhile wakes us to let go.
            slot.polled.store(true);
            if (slot.generation.load() != gen || slot.watchFrom.load() == 0) {
                slot.polled.store(false);
                continue;
            }
            fds.push_back(pollfd{slot.fd, kHangupEvents, 0});
            watched.emplace_back(c->slot, gen);
        }
        if (nextDue == std::numeric_limits<Clock::rep>::max())
            return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(Clock::duration(nextDue - now));
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, wait.count()));
    }

    void watchLoop()
    {
        std::vector<pollfd> fds(1);
        Watched watched;
        for (;;) {
            fds[0] = pollfd{watchWake.readFd(), POLLIN, 0};
            int timeoutMs = -1;
            {
                const std::lock_guard lock(connsMu);
                if (stopWatcher)
                    return;
                timeoutMs = scanWatches(fds, watched);
                if (timeoutMs < 0) {
                    // About to wait without a timeout, which is sleeping for good as far as new
                    // watches go, even with sockets in the poll set: say so, then look once more, so
                    // that a watch that started during the first look is either seen now or wakes us.
                    watcherAsleep.store(true);
                    timeoutMs = scanWatches(fds, watched);
                    if (timeoutMs >= 0)
                        watcherAsleep.store(false);
                }
            }
            const int rc = ::poll(fds.data(), fds.size(), timeoutMs);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                std::this_thread::sleep_for(kPollFailurePause);
                continue;
            }
            if (fds[0].revents != 0)
                watchWake.drain();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                ConnectionSlot& slot = *watched[i - 1].first;
                if (fds[i].revents != 0)
                    checkHangup(slot, watched[i - 1].second);
                else
                    slot.polled.store(false);
            }
        }
    }

    void checkHangup(ConnectionSlot& slot, std::uint64_t generation)
    {
        slot.polled.store(false);
        slot.cancelIf(generation, [&](int fd) {
            char byte = 0;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return false;
            // Either the client is gone, or it sent the next request already: that cannot be told
            // apart from an end without consuming it, so the watch ends either way.
            slot.watchFrom.store(0);
            return n <= 0;
        });
    }

    Listener listener;
    Handler handler;
    const ServerLimits limits;
    const FailureLog failureLog;
    const std::string address;
    const std::size_t connectionCap;

    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> watcherAsleep{false}; // the watcher polls without a timeout
    std::atomic<std::uint64_t> refused{0};

    std::mutex connsMu;
    std::condition_variable changed;
    bool serving = false;
    bool stopWatcher = false;
    bool stopPoller = false;
    std::set<ConnPtr> conns;       // every open connection, parked or served
    std::vector<Arrival> arrivals; // accepted, for the poller to admit
    std::vector<ConnPtr> toPark;   // served, for the poller to park again
    std::vector<ShutdownAction> actions;
    std::vector<std::thread> actionThreads; // touched only by shutdown's caller and the destructor
    std::size_t actionsRunning = 0;
    std::vector<Error> actionErrors;
    WakePipe serveWake;
    WakePipe watchWake;
    WakePipe pollWake;
    std::thread watcher;

    // The poller's own.
    UniqueFd epoll;
    std::unordered_map<Conn*, ConnPtr> parked;
    std::thread poller;

    std::mutex workMu;
    std::condition_variable workCv;
    std::deque<ConnPtr> ready;
    std::vector<std::thread> workers;
    std::size_t idleWorkers = 0;
    bool stopWorkers = false;
};

Server::Server(Listener listener, Handler handler, ServerLimits limits, FailureLog failureLog)
    : impl_(std::make_unique<Impl>(std::move(listener), std::move(handler), limits, std::move(failureLog)))
{}

Server::~Server() = default;

std::string Server::address() const { return impl_->address; }

std::uint64_t Server::refusedConnections() const noexcept { return impl_->refused.load(std::memory_order_relaxed); }

std::size_t Server::connectionLimit() const noexcept { return impl_->connectionCap; }

void Server::onShutdown(ShutdownAction action)
{
    const std::lock_guard lock(impl_->connsMu);
    impl_->actions.push_back(std::move(action));
}

Status Server::serve()
{
    Impl& s = *impl_;
    {
        const std::lock_guard lock(s.connsMu);
        if (s.shuttingDown.load() || s.listener.fd() < 0)
            return fail(errServerClosed());
        if (s.serving)
            return fail("http: server is already serving");
        s.serving = true;
    }
    Status result = ok();
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        // A flood faster than the poller admits waits in the backlog: it takes no descriptor of ours,
        // and a newcomer behind it is taken in order once the poller has made room.
        const bool room = s.roomForArrivals();
        pollfd fds[2] = {{s.listener.fd(), POLLIN, 0}, {s.serveWake.readFd(), POLLIN, 0}};
        const int timeout = !room ? kFullPollerRecheckMs : backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1;
        const int rc = ::poll(fds + (room ? 0 : 1), room ? 2 : 1, timeout);
        if (rc < 0 && errno != EINTR) {
            result = fail(systemError("poll", errno));
            break;
        }
        if (s.shuttingDown.load()) {
            result = fail(errServerClosed());
            break;
        }
        if (!room || rc <= 0 || !(fds[0].revents & POLLIN))
            continue;
        UniqueFd client(::accept4(s.listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO)
                continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory for a moment: wait rather than spin, as others close.
                backoff = std::min(std::max(backoff * 2, kAcceptBackoffFirst), kAcceptBackoffCap);
                continue;
            }
            result = fail(systemError("accept", err));
            break;
        }
        backoff = std::chrono::milliseconds(0);
        s.arrive(std::move(client));
    }
    {
        const std::lock_guard lock(s.connsMu);
        const Listener closing = std::move(s.listener); // frees the port now
        s.serving = false;
    }
    s.changed.notify_all();
    return result;
}

bool Server::waitForConnections(TimePoint until)
{
    Impl& s = *impl_;
    std::unique_lock lock(s.connsMu);
    return s.changed.wait_until(lock, until, [&] { return !s.liveConnectionsLocked(); });
}

Status Server::shutdown(std::chrono::milliseconds deadline)
{
    Impl& s = *impl_;
    const TimePoint until = Clock::now() + deadline;
    const bool first = !s.shuttingDown.exchange(true);
    s.serveWake.signal();
    std::vector<ShutdownAction> actions;
    {
        std::unique_lock lock(s.connsMu);
        // The port must be free when shutdown returns, so wait for the accept loop to let go of it.
        s.changed.wait_until(lock, until, [&] { return !s.serving; });
        if (!s.serving)
            const Listener closing = std::move(s.listener);
        for (const Impl::ConnPtr& c : s.conns)
            Impl::closeIfIdle(*c->slot);
        if (first)
            actions = std::move(s.actions);
    }
    if (first)
        s.startActions(std::move(actions), until);

    bool connectionsDone = false;
    bool actionsDone = false;
    std::vector<Error> actionErrors;
    {
        std::unique_lock lock(s.connsMu);
        s.changed.wait_until(lock, until, [&] { return !s.liveConnectionsLocked() && s.actionsRunning == 0; });
        actionsDone = s.changed.wait_until(lock, until + kActionGrace, [&] { return s.actionsRunning == 0; });
        connectionsDone = !s.liveConnectionsLocked();
        if (!connectionsDone) {
            // Out of time: what still runs is told to stop, and left to finish on its own.
            for (const Impl::ConnPtr& c : s.conns)
                c->slot->cancelNow();
        }
        actionErrors = std::move(s.actionErrors);
        s.actionErrors.clear();
    }
    if (!actionErrors.empty())
        return fail(std::move(actionErrors.front()));
    if (!connectionsDone)
        return fail(errShutdownDeadline());
    if (!actionsDone)
        return fail(Error::wrap("shutdown action still running", errShutdownDeadline()));
    return ok();
}

} // namespace tarvikvx::platform::http
