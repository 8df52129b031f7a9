#pragma once

// The loopback HTTP/1.1 server: Beast's parser and serializer under our own connection loop. A
// connection waiting for a request (new, idle between requests or sending its head slowly) is parked
// in one epoll set and holds no thread; a bounded pool of workers serves a connection once a whole
// request head is there, and handlers block as they like. Connections are capped, poll-based absolute
// deadlines apply, a client that goes away cancels its request, and a graceful shutdown runs the
// registered actions.
//
//   auto listener = TRY(Listener::bind("127.0.0.1", port));
//   Server server(std::move(listener), handler, ServerLimits{});
//   std::jthread serving([&] { server.serve(); });
//   ...
//   server.shutdown(std::chrono::seconds(5));
//
// Nothing a client sends, and no exception of a handler, ends the process: each is caught at the
// connection, reported through the server's failure log and answered (400, 431 or 500) when nothing
// was written yet.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx::platform::http {

struct ServerLimits {
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(5)};   // request line and headers
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)}; // whole request, body included
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};   // response, from the end of the headers
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};   // keep-alive without a request
    std::size_t maxHeaderBytes = 1 << 20;
    // Connections at once (fewer when the open-file limit leaves less room); past it, an idle one is
    // dropped for a newcomer, or the newcomer is refused.
    std::size_t maxConnections = 256;
    // Threads that serve requests; a connection waiting for its next request holds none. An event
    // stream keeps one for its life.
    std::size_t maxWorkers = 64;
};

// A bound, listening TCP socket.
class Listener {
public:
    // Binds and listens; the error text is the system's (the caller adds "listen ADDR: ").
    static Result<Listener> bind(std::string_view ipv4, std::uint16_t port);

    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    std::uint16_t port() const noexcept { return port_; }
    std::string address() const; // "127.0.0.1:PORT"
    int fd() const noexcept { return fd_.get(); }

private:
    Listener(fs::UniqueFd fd, std::string ip, std::uint16_t port) : fd_(std::move(fd)), ip_(std::move(ip)), port_(port)
    {}
    fs::UniqueFd fd_;
    std::string ip_;
    std::uint16_t port_ = 0;
};

// Marker returned by serve() after shutdown: errors::is(err, errServerClosed()).
const Error& errServerClosed();
// Marker returned by shutdown() when busy connections or shutdown actions outlive its deadline
// ("context deadline exceeded").
const Error& errShutdownDeadline();

// Run when shutdown starts, with shutdown's deadline; an action that cannot finish by then returns
// an error saying so (errShutdownDeadline in its chain) instead of waiting longer.
using ShutdownAction = std::function<Status(TimePoint deadline)>;

// Where the server reports failures that no client sees (a handler's exception, a failing accept);
// the text is technical.
using FailureLog = std::function<void(std::string_view what)>;

class Server {
public:
    Server(Listener listener, Handler handler, ServerLimits limits = {}, FailureLog failureLog = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts and serves connections until shutdown; then returns errServerClosed.
    Status serve();

    // Registers an action run (on a thread of the server's) when shutdown starts. Shutdown waits for
    // it at most until its deadline; the server's destructor joins it.
    void onShutdown(ShutdownAction action);

    // Stops accepting (the port is free when it returns), closes idle connections, runs the
    // shutdown actions and waits for the requests in progress to finish: they run on and read their
    // bodies as usual (only what an action ends, such as an event stream, ends early). Fails with
    // errShutdownDeadline when connections or actions outlive the deadline; requests still running
    // are then cancelled and left to finish on their own (the destructor waits for them).
    Status shutdown(std::chrono::milliseconds deadline);

    // After a shutdown: waits until every connection has ended, at most until `until`; true when
    // none is left.
    [[nodiscard]] bool waitForConnections(TimePoint until);

    std::string address() const;

    // Connections turned away or dropped for a newcomer since the start, the server being full.
    std::uint64_t refusedConnections() const noexcept;
    // How many connections the server keeps at most, after the open-file limit.
    std::size_t connectionLimit() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Route table: exact paths and path prefixes (the longest matching prefix wins); anything else
// gets 404 "404 page not found". A route names the methods it answers, as cpp-httplib's and Go's
// method patterns do; a path that matches with another method gets the method error (405 "method not
// allowed", writeMethodNotAllowed) and its handler never runs. A route without methods answers any.
class Router {
public:
    using Methods = std::initializer_list<std::string_view>;

    void handle(std::string path, Methods methods, Handler h);
    void handlePrefix(std::string prefix, Methods methods, Handler h);
    void handle(std::string path, Handler h) { handle(std::move(path), {}, std::move(h)); }
    void handlePrefix(std::string prefix, Handler h) { handlePrefix(std::move(prefix), {}, std::move(h)); }
    void serve(ResponseWriter& w, Request& r) const;
    // A handler that dispatches through this router (which must outlive it).
    Handler asHandler() const;

private:
    struct Route {
        std::vector<std::string> methods; // empty: any
        Handler handler;
        void serve(ResponseWriter& w, Request& r) const;
    };
    static Route route(Methods methods, Handler h);

    std::map<std::string, Route, std::less<>> exact_;
    std::map<std::string, Route, std::less<>> prefixes_;
};

} // namespace tarvikvx::platform::http
