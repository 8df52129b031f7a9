#pragma once

// The per-connection request loop of the server, and what it tells the server about its phases so
// that shutdown can close idle connections and cancel running requests. Private to the server.

#include <cstdint>
#include <chrono>
#include <memory>

#include "platform/http/server.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx::platform::http::detail {

enum class Phase {
    idle,   // between requests (or new): shutdown may close it at once
    active, // reading a request or finishing a response
    busy,   // a handler is running
    closed, // the socket is about to be closed by its own thread
};

// What the server tracks of one connection. Everything but fd is guarded by the server's lock.
struct ConnectionSlot {
    explicit ConnectionSlot(int socket) : fd(socket) {}
    const int fd;
    Phase phase = Phase::idle;
    std::shared_ptr<Cancellation> cancel; // the running request's, while busy
    bool watchHangup = false;             // the hang-up watcher may look at the socket
    bool polled = false;                  // the watcher has the socket in its poll set
    std::chrono::steady_clock::time_point watchFrom; // when watching became allowed
    std::uint64_t generation = 0;         // changes with every request, so stale watcher results are dropped
};

// The server side of a connection's phase changes.
class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;
    // Both return false once the server is shutting down: the connection then closes.
    virtual bool enterIdle(ConnectionSlot& slot) = 0;
    virtual bool enterActive(ConnectionSlot& slot) = 0;
    virtual void handlerStarted(ConnectionSlot& slot, std::shared_ptr<Cancellation> cancel) = 0;
    // The request body is consumed: from now on a hang-up of the client cancels the request.
    virtual void watchHangup(ConnectionSlot& slot) = 0;
    virtual void handlerEnded(ConnectionSlot& slot) = 0;
    // Answers then say "Connection: close".
    virtual bool isShuttingDown() = 0;
};

// Serves requests on an accepted non-blocking socket until the connection should close. The
// caller closes the socket afterwards.
void serveConnection(ConnectionSlot& slot, ConnectionHost& host, const Handler& handler, const ServerLimits& limits);

} // namespace tarvikvx::platform::http::detail
