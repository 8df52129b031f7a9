#pragma once

// One connection of the server: what it has received, its phases (so that shutdown can close idle
// connections and the hang-up watcher can cancel a request whose client went away), and the two
// halves of its life. While it waits for a request it is parked: the server's poller reads what
// arrives (take) without a thread of its own, until a whole request head is there. A worker then
// serves it (serve), blocking as handlers do, and parks it again for the next request. Private to the
// server.
//
// Everything a request changes here is the connection's own (atomics and a lock no other connection
// takes), so connections never wait on each other.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.hpp"
#include "platform/http/fd.hpp"
#include "platform/http/server.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx::platform::http::detail {

enum class Phase {
    idle,   // between requests (or new): shutdown may close it at once
    active, // reading a request or finishing a response
    busy,   // a handler is running
    closed, // the socket is closed, or shutdown claimed the idle connection to close it
};

// What the server tracks of one connection.
struct ConnectionSlot {
    explicit ConnectionSlot(fs::UniqueFd socket) : fd(socket.release()) {}
    ~ConnectionSlot() { closeSocket(); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    const int fd;
    std::atomic<Phase> phase{Phase::idle};
    // From when (steady clock ticks) the watcher may look out for the client hanging up; 0: not now.
    std::atomic<Clock::rep> watchFrom{0};
    // The watcher has the socket in its poll set.
    std::atomic<bool> polled{false};
    // Changes with every request, so that a watcher's finding about an earlier one is dropped.
    std::atomic<std::uint64_t> generation{0};

    // Runs op(fd) unless the socket is closed already: the number may belong to another file then.
    template <typename Op> void withSocket(Op op)
    {
        const std::lock_guard lock(mu_);
        if (!closed_)
            op(fd);
    }
    // The running request's cancellation (null between requests).
    void setCancel(std::shared_ptr<Cancellation> c)
    {
        const std::lock_guard lock(mu_);
        cancel_ = std::move(c);
    }
    // Cancels the request of this generation if it is still running; peek decides on the socket first.
    template <typename Peek> void cancelIf(std::uint64_t gen, Peek peek)
    {
        const std::lock_guard lock(mu_);
        if (closed_ || !cancel_ || generation.load() != gen)
            return;
        if (peek(fd))
            cancel_->cancel(CancelCause::canceled);
    }
    void cancelNow()
    {
        const std::lock_guard lock(mu_);
        if (cancel_)
            cancel_->cancel(CancelCause::canceled);
    }
    void closeSocket()
    {
        const std::lock_guard lock(mu_);
        phase.store(Phase::closed);
        cancel_.reset();
        if (!std::exchange(closed_, true))
            ::close(fd);
    }

private:
    // Taken by the connection's own thread, the hang-up watcher and shutdown; never by another connection.
    std::mutex mu_;
    std::shared_ptr<Cancellation> cancel_;
    bool closed_ = false;
};

// The server side of a connection's phase changes.
class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;
    // False once the server is shutting down: the connection then closes.
    virtual bool enterIdle(ConnectionSlot& slot) = 0;
    // A request has begun to arrive; false when shutdown closed the idle connection first.
    virtual bool enterActive(ConnectionSlot& slot) = 0;
    virtual void handlerStarted(ConnectionSlot& slot, std::shared_ptr<Cancellation> cancel) = 0;
    // The request body is consumed: from now on a hang-up of the client cancels the request.
    virtual void watchHangup(ConnectionSlot& slot) = 0;
    virtual void handlerEnded(ConnectionSlot& slot) = 0;
    // Answers then say "Connection: close".
    virtual bool isShuttingDown() = 0;
    // A request failed in a way nobody else sees (a throwing handler, an exception from parsing).
    virtual void reportFailure(std::string_view what) = 0;
};

class ConnectionState;

// A connection's state across its requests, owned by the server for as long as the socket lives.
class ServedConnection {
public:
    ServedConnection(ConnectionSlot& slot, ConnectionHost& host, const Handler& handler, const ServerLimits& limits,
                     TimePoint accepted);
    ~ServedConnection();
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    enum class Intake {
        waiting, // no whole request head yet
        ready,   // a request head is buffered (or the header limit is reached): a worker serves it
        closed,  // the client closed, the socket failed or shutdown claimed the idle connection
    };
    // Reads what has arrived, without waiting.
    Intake take();
    // Until when the parked connection may wait for its next bytes; past it, it is closed unanswered.
    TimePoint deadline() const noexcept;
    // Whether bytes of a request have arrived (a parked connection without them is idle).
    bool started() const noexcept;
    // Whether a request was served on it already (an idle one then waits as a keep-alive connection).
    bool reused() const noexcept;
    // Serves the buffered request, and those the client sends right after it on a worker that waits
    // briefly for them; true when the connection is to be parked again, false to close it. `wake` is
    // the worker's: it interrupts the waits of a cancelled request.
    bool serve(WakePipe& wake);

private:
    std::unique_ptr<ConnectionState> conn_;
};

// Serves requests on an accepted non-blocking socket until the connection should close, on the
// caller's thread (parked waits included). The caller closes the socket afterwards.
void serveConnection(ConnectionSlot& slot, ConnectionHost& host, const Handler& handler, const ServerLimits& limits);

// The text of a caught exception, for the failure log ("unknown exception" when it is no std::exception).
std::string describeException(std::exception_ptr e);

} // namespace tarvikvx::platform::http::detail
