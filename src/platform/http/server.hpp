#pragma once

// The loopback HTTP/1.1 server: Beast's parser and serializer under our own connection loop, one
// thread per connection, poll-based absolute deadlines, client-gone cancellation and a graceful
// shutdown that runs registered actions.
//
//   auto listener = TRY(Listener::bind("127.0.0.1", port));
//   Server server(std::move(listener), handler, ServerLimits{});
//   std::jthread serving([&] { server.serve(); });
//   ...
//   server.shutdown(std::chrono::seconds(5));

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx::platform::http {

struct ServerLimits {
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(5)};   // request line and headers
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)}; // whole request, body included
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};   // response, from the end of the headers
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};   // keep-alive without a request
    std::size_t maxHeaderBytes = 1 << 20;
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
    int fd() const noexcept { return fd_; }

private:
    Listener(int fd, std::string ip, std::uint16_t port) : fd_(fd), ip_(std::move(ip)), port_(port) {}
    int fd_ = -1;
    std::string ip_;
    std::uint16_t port_ = 0;
};

// Marker returned by serve() after shutdown: errors::is(err, errServerClosed()).
const Error& errServerClosed();
// Marker returned by shutdown() when busy connections outlive its deadline ("context deadline exceeded").
const Error& errShutdownDeadline();

class Server {
public:
    Server(Listener listener, Handler handler, ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts and serves connections until shutdown; then returns errServerClosed.
    Status serve();

    // Registers an action run (on its own thread) when shutdown starts. Shutdown waits for it at
    // most until its deadline, so an action must own (or outlive-proof) whatever it touches.
    void onShutdown(std::function<void()> action);

    // Stops accepting (the port is free when it returns), closes idle connections, runs the
    // shutdown actions, cancels running requests and waits for busy connections to finish. Fails
    // with errShutdownDeadline when they outlive the deadline (they are then left running; the
    // destructor waits for them).
    Status shutdown(std::chrono::milliseconds deadline);

    std::string address() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Route table: exact paths and path prefixes (the longest matching prefix wins); anything else
// gets 404 "404 page not found".
class Router {
public:
    void handle(std::string path, Handler h);
    void handlePrefix(std::string prefix, Handler h);
    void serve(ResponseWriter& w, Request& r) const;
    // A handler that dispatches through this router (which must outlive it).
    Handler asHandler() const;

private:
    std::map<std::string, Handler, std::less<>> exact_;
    std::map<std::string, Handler, std::less<>> prefixes_;
};

} // namespace tarvikvx::platform::http
