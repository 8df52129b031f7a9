#pragma once

// The helper's loopback HTTP server: it wires the route table (api/routes) over the card drivers,
// the event hub, the local-import store, the status and the log ring, puts the two guards around it
// (Host check outside, CORS inside) and serves.
//
// The card part plugs in through ServerExtensions, whose prepare step runs before the port opens:
//
//   ServerExtensions ext;
//   ext.prepare = [](const Config& cfg) -> PreparedRoutes {
//       return {.cards = aggregator, .onServerCreated = [](platform::http::Server& s) { ... }};
//   };
//   auto running = StartServer(cfg, ext);
//
// Without a prepare step the helper's own one runs: it loads the card drivers and starts the card
// watcher over the event hub once the server exists, its stop a shutdown action.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/sign_recorder.hpp"
#include "card/reader_aggregator.hpp"
#include "core/config.hpp"
#include "platform/error.hpp"
#include "platform/http/server.hpp"
#include "platform/http/types.hpp"
#include "ui/status.hpp"
#include "watch/events.hpp"

namespace tarvikvx {

// What the status snapshot needs of the reader aggregator.
class ReaderStatusSource {
public:
    struct Counts {
        int vendorsLoaded = 0;
        int readerCount = 0; // slots with a token over all bindings; a failing listing counts 0
        std::optional<int> certDaysLeft;
    };
    virtual ~ReaderStatusSource() = default;
    // Counts under the aggregator's lock. `whileLocked` runs while that lock is still held, so the
    // status parts taken there (the updater's) form one snapshot with the counts and keep the lock
    // order aggregator first.
    virtual Counts countLocked(const std::function<void()>& whileLocked) = 0;
    // The IDs of the loaded vendors, each once (the usage report's "detected_vendors").
    virtual std::vector<std::string> loadedVendorIDs() { return {}; }
};

// The status provider of the status route and the menu.
class uiStatusAdapter final : public ui::StatusProvider {
public:
    using UpdaterRef = std::function<std::shared_ptr<ui::UpdateStatusProvider>()>;

    // agg may be null (no drivers: 0 vendors, 0 readers); updater returns null while there is none.
    uiStatusAdapter(std::shared_ptr<ReaderStatusSource> agg, int port, UpdaterRef updater = nullptr);
    ui::Status Snapshot() override;

private:
    std::shared_ptr<ReaderStatusSource> agg_;
    int port_;
    UpdaterRef updater_;
};

struct PreparedRoutes {
    std::shared_ptr<ReaderAggregator> cards; // null: no drivers (an aggregator without any stands in)
    std::shared_ptr<EventHub> events;        // null: a hub of its own, which nothing feeds
    // Runs once the server exists, before it serves (starts the card watcher).
    std::function<void(platform::http::Server&)> onServerCreated;
};

struct ServerExtensions {
    // Runs before the port is opened: loads the drivers.
    std::function<PreparedRoutes(const Config&)> prepare;
    // Runs once the server exists, before it serves (the card watcher registers its stop action).
    std::function<void(platform::http::Server&)> onServerCreated;
    // The process-wide updater for the status snapshot (null while there is none).
    uiStatusAdapter::UpdaterRef updater;
    // Shows a certificate-expiry warning without blocking the card watcher (none: not shown).
    std::function<void(const std::string& title, const std::string& message, const std::string& link)> certNotify;
    // Where the signing routes report each signature and batch (none: not recorded).
    SignRecorder recordSigns;
};

// How long before a shutdown's deadline the requests still running are cancelled, so that those that
// can end do so by the deadline (a refused request's connection lingers half a second for its answer).
inline constexpr std::chrono::milliseconds kCancelledRequestGrace{1000};

// A started server. The serving task ends when the server shuts down.
class RunningServer {
public:
    RunningServer(std::shared_ptr<platform::http::Server> server, std::string address,
                  std::shared_ptr<ReaderStatusSource> readers, std::shared_ptr<platform::http::Router> routes);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    const std::string& address() const noexcept { return address_; }
    platform::http::Server& server() noexcept { return *server_; }
    const std::shared_ptr<ReaderStatusSource>& readers() const noexcept { return readers_; }

    // Graceful shutdown with the deadline; waits for the serving task to end.
    platform::Status shutdown(std::chrono::milliseconds deadline);
    // True once a shutdown has ended with everything stopped: no connection and no shutdown action
    // (a card driver call) left running.
    bool settled() const noexcept { return settled_.load(); }

private:
    friend platform::Result<std::unique_ptr<RunningServer>> StartServer(const Config&, const ServerExtensions&);
    void startServing();

    std::shared_ptr<platform::http::Router> routes_; // outlives the handler that dispatches through it
    std::shared_ptr<platform::http::Server> server_;
    std::string address_;
    std::shared_ptr<ReaderStatusSource> readers_;
    std::thread serving_;
    std::atomic<bool> settled_{false};
};

// The server's time limits; shortened for tests through TARVIKVX_TEST_HEADER_TIMEOUT_MS,
// TARVIKVX_TEST_REQUEST_TIMEOUT_MS, TARVIKVX_TEST_WRITE_TIMEOUT_MS and TARVIKVX_TEST_IDLE_TIMEOUT_MS
// (milliseconds; only values below the normal limit are taken).
platform::http::ServerLimits serverLimits();

// The server's failure log: a warning in the "http" category with the technical text.
void logServerFailure(std::string_view what);

// Builds the routes, listens on 127.0.0.1:PORT ("listen 127.0.0.1:PORT: <cause>" on failure) and
// serves in a task of its own.
platform::Result<std::unique_ptr<RunningServer>> StartServer(const Config& config, const ServerExtensions& ext = {});

} // namespace tarvikvx
