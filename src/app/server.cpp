#include "app/server.hpp"

#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/api_events.hpp"
#include "api/guards.hpp"
#include "api/routes.hpp"
#include "card/pkcs11_discovery.hpp"
#include "card/reader_aggregator.hpp"
#include "core/paths.hpp"
#include "core/test_limits.hpp"
#include "core/version.hpp"
#include "platform/http/memory_release.hpp"
#include "platform/memory.hpp"
#include "smartlog/logger.hpp"
#include "watch/cardwatch.hpp"
#include "watch/certexpiry.hpp"
#include "watch/events.hpp"

namespace tarvikvx {

namespace http = platform::http;
using platform::Error;
using platform::Result;
using platform::Status;

// ---- status -------------------------------------------------------------------------------------

uiStatusAdapter::uiStatusAdapter(std::shared_ptr<ReaderStatusSource> agg, int port, UpdaterRef updater)
    : agg_(std::move(agg)), port_(port), updater_(std::move(updater))
{}

ui::Status uiStatusAdapter::Snapshot()
{
    ui::Status s;
    s.ServiceRunning = true;
    s.Version = std::string(kVersion);
    s.Port = port_;
    const auto takeUpdate = [&] {
        if (!updater_)
            return;
        if (const std::shared_ptr<ui::UpdateStatusProvider> u = updater_())
            s.Update = u->UpdateSnapshot();
    };
    if (agg_) {
        const ReaderStatusSource::Counts c = agg_->countLocked(takeUpdate);
        s.VendorsLoaded = c.vendorsLoaded;
        s.ReaderCount = c.readerCount;
        s.CertDaysLeft = c.certDaysLeft;
    } else {
        takeUpdate();
    }
    return s;
}

// ---- limits -------------------------------------------------------------------------------------

http::ServerLimits serverLimits()
{
    http::ServerLimits limits; // 5 s headers, 30 s request, 60 s write, 120 s idle, 1 MiB headers
    shortenFromEnv("TARVIKVX_TEST_HEADER_TIMEOUT_MS", limits.headerTimeout);
    shortenFromEnv("TARVIKVX_TEST_REQUEST_TIMEOUT_MS", limits.requestTimeout);
    shortenFromEnv("TARVIKVX_TEST_WRITE_TIMEOUT_MS", limits.writeTimeout);
    shortenFromEnv("TARVIKVX_TEST_IDLE_TIMEOUT_MS", limits.idleTimeout);
    return limits;
}

// ---- server -------------------------------------------------------------------------------------

void logServerFailure(std::string_view what)
{
    smartlog::logger().Warning("http", "HTTP isteği işlenemedi", std::string(what));
}

RunningServer::RunningServer(std::shared_ptr<http::Server> server, std::string address,
                             std::shared_ptr<ReaderStatusSource> readers, std::shared_ptr<http::Router> routes)
    : routes_(std::move(routes)), server_(std::move(server)), address_(std::move(address)), readers_(std::move(readers))
{}

RunningServer::~RunningServer()
{
    if (serving_.joinable())
        (void)shutdown(std::chrono::seconds(5));
}

void RunningServer::startServing()
{
    serving_ = std::thread([server = server_] {
        const Status s = server->serve();
        const bool closed = !s ? platform::errors::is(s.error(), http::errServerClosed()) : false;
        if (!closed)
            smartlog::logger().Warning("http", "HTTP sunucusu beklenmedik şekilde durdu",
                                       s ? std::string("serve returned") : s.error().text());
    });
}

Status RunningServer::shutdown(std::chrono::milliseconds deadline)
{
    const http::TimePoint until = http::Clock::now() + deadline;
    // Requests still running are cancelled a moment before the deadline, so that those that only wait
    // for their client (a body that never comes) have ended when it passes: one still running then is
    // inside a card driver's call.
    const Status s = server_->shutdown(std::max(deadline - kCancelledRequestGrace, std::chrono::milliseconds(0)));
    // serve() returns as soon as shutdown has woken it (it waits on nothing else), so this is quick.
    if (serving_.joinable() && serving_.get_id() != std::this_thread::get_id())
        serving_.join();
    // Only connections outliving the deadline is the plain marker; a shutdown action (the card
    // watcher's tick) that ran out of time says so in its own words.
    const bool onlyConnectionsLate =
        !s && s.error().cause() == nullptr && s.error().text() == http::errShutdownDeadline().text();
    if ((s || onlyConnectionsLate) && server_->waitForConnections(until))
        settled_.store(true);
    return s;
}

namespace {

// The status counts of the reader aggregator, taken under its lock; the updater's part and then the
// certificate tracker's are read while it is held, so the lock order stays aggregator first.
class AggregatorStatus final : public ReaderStatusSource {
public:
    explicit AggregatorStatus(std::shared_ptr<ReaderAggregator> agg) : agg_(std::move(agg)) {}

    Counts countLocked(const std::function<void()>& whileLocked) override
    {
        const std::unique_lock lock = agg_->lock();
        Counts c;
        c.vendorsLoaded = static_cast<int>(agg_->vendorCount());
        c.readerCount = static_cast<int>(agg_->readerCountLocked());
        if (whileLocked)
            whileLocked();
        if (const std::shared_ptr<CertWarningTracker>& tracker = agg_->certAlerts())
            c.certDaysLeft = tracker->alertDaysLeft();
        return c;
    }

    std::vector<std::string> loadedVendorIDs() override { return agg_->loadedVendorIDs(); }

private:
    std::shared_ptr<ReaderAggregator> agg_;
};

// Loads the card drivers (before the port opens); the card watcher starts once the server exists,
// feeding the event hub.
PreparedRoutes prepareHelperCards(const Config& config, const ServerExtensions& ext)
{
    const CertWarningTracker::Notify& certNotify = ext.certNotify;
    const auto makeTracker = [&certNotify] {
        return newCertWarnings(helperStateDir() / "cert-warnings.json", certNotify);
    };
    PreparedRoutes prepared;
    prepared.cards = loadDrivers(config.Pkcs11LibPaths, makeTracker);
    prepared.events = std::make_shared<EventHub>();
    prepared.onServerCreated = [cards = prepared.cards, hub = prepared.events](http::Server& server) {
        std::shared_ptr<RunningCardWatcher> watcher = watchCards(cards, hub);
        // Ends the event streams at once; waits for a tick in a driver only until the deadline.
        server.onShutdown([watcher](http::TimePoint deadline) { return watcher->stop(deadline); });
    };
    return prepared;
}

} // namespace

Result<std::unique_ptr<RunningServer>> StartServer(const Config& config, const ServerExtensions& ext)
{
    PreparedRoutes prepared = ext.prepare ? ext.prepare(config) : prepareHelperCards(config, ext);
    if (!prepared.cards)
        prepared.cards = std::make_shared<ReaderAggregator>();
    if (!prepared.events)
        prepared.events = std::make_shared<EventHub>();
    auto readers = std::make_shared<AggregatorStatus>(prepared.cards);

    auto routes = std::make_shared<http::Router>();
    registerRoutes(*routes,
                   RouteParts{
                       .cards = prepared.cards,
                       .recordSigns = ext.recordSigns,
                       .events = prepared.events,
                       .eventOptions = eventStreamOptions(),
                       // Deposits live as long as this server.
                       .imports = std::make_shared<handoff::LocalImportStore>(),
                       .status = std::make_shared<uiStatusAdapter>(readers, config.Port, ext.updater),
                       .logs = smartlog::LogBuffer(),
                   });

    http::Handler handler = CORSMiddleware(config.AllowedOrigins)(routes->asHandler());
    // Request bodies up to 512 MiB: what they held goes back to the system once they are answered.
    platform::limitRetainedMemory();
    handler = http::ReleaseMemoryAfterLargeBodies()(std::move(handler));

    const std::string address = fmt::format("127.0.0.1:{}", config.Port);
    Result<http::Listener> listener = http::Listener::bind("127.0.0.1", static_cast<std::uint16_t>(config.Port));
    if (!listener)
        return std::unexpected(Error::wrap("listen " + address, std::move(listener.error())));

    const int boundPort = listener->port();
    handler = HostMiddleware(boundPort)(std::move(handler));
    std::string boundAddress = listener->address();

    auto server =
        std::make_shared<http::Server>(std::move(*listener), std::move(handler), serverLimits(), logServerFailure);
    if (ext.onServerCreated)
        ext.onServerCreated(*server);
    if (prepared.onServerCreated)
        prepared.onServerCreated(*server);

    auto running = std::make_unique<RunningServer>(server, std::move(boundAddress), readers, routes);
    running->startServing();
    return running;
}

} // namespace tarvikvx
