/*
 * Turns periodic reader scans into helper events. Each CardWatcher tick gets the current slot map
 * from the scan operation and publishes its differences from the previous map. It also queues
 * certificate reads for slots whose token just appeared, and for every token-bearing slot again
 * once per kRecheckPeriod. Reads are retried up to kCertReadAttempts times before being dropped. A
 * successful read publishes certificate_read and hands the certificate to onCert.
 * RunningCardWatcher runs the ticks on its own thread; its stop closes the hub and waits,
 * optionally until a deadline, for that thread to leave its loop.
 */
#include "watch/cardwatch.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "platform/task.hpp"
#include "platform/time_format.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace chr = std::chrono;

namespace {

HelperEvent slotEvent(const char* type, const SlotKey& key, const SlotState& state)
{
    return HelperEvent{
        .Type = type, .VendorId = key.vendorID, .SlotId = key.slotID, .Label = state.label, .Reader = state.reader};
}

} // namespace

// Events for one slot come in a fixed order. A reader appearing with a card gives reader_connected
// then card_inserted; one vanishing with a card gives card_removed then reader_disconnected.
// Removal events take the label and reader from the previous state.
std::vector<HelperEvent> slotChangeEvents(const SlotKey& key, const SlotState* previous, const SlotState* next)
{
    const bool hadToken = previous && previous->hasToken;
    const bool hasToken = next && next->hasToken;
    std::vector<HelperEvent> events;
    if (next && !previous)
        events.push_back(slotEvent("reader_connected", key, *next));
    if (hasToken && !hadToken)
        events.push_back(slotEvent("card_inserted", key, *next));
    if (hadToken && !hasToken)
        events.push_back(slotEvent("card_removed", key, *previous));
    if (previous && !next)
        events.push_back(slotEvent("reader_disconnected", key, *previous));
    return events;
}

std::vector<HelperEvent> diffSlots(const SlotMap& previous, const SlotMap& next)
{
    // SlotMap is ordered by vendor ID (byte-wise) then slot number, so the union comes out sorted.
    std::set<SlotKey> keys;
    for (const auto& [key, state] : previous)
        keys.insert(key);
    for (const auto& [key, state] : next)
        keys.insert(key);
    std::vector<HelperEvent> events;
    // Each key is looked up in both maps, and absence on either side is passed as null so
    // slotChangeEvents can tell a new reader from a vanished one.
    for (const SlotKey& key : keys) {
        const auto before = previous.find(key);
        const auto after = next.find(key);
        auto slot = slotChangeEvents(key, before == previous.end() ? nullptr : &before->second,
                                     after == next.end() ? nullptr : &after->second);
        events.insert(events.end(), std::make_move_iterator(slot.begin()), std::make_move_iterator(slot.end()));
    }
    return events;
}

CardWatcher::CardWatcher(CardWatcherOps ops) : ops_(std::move(ops))
{
    // Without a clock, system time is used, so tick and publishCertificate can always call now.
    if (!ops_.now)
        ops_.now = [] { return chr::system_clock::now(); };
}

void CardWatcher::tick()
{
    // The scan receives the previous map, or an empty one on the first tick.
    std::optional<SlotMap> scanned = ops_.scan(slots_.value_or(SlotMap{}));
    if (!scanned)
        return; // the aggregator is busy: try again next tick, with nothing changed
    const SlotMap& next = *scanned;

    // The first successful scan publishes no slot events and only sets the baseline. Cards present
    // then still get certificate reads below.
    if (slots_) {
        for (const HelperEvent& e : diffSlots(*slots_, next))
            ops_.publish(e);
    }
    for (const auto& [key, state] : next) {
        if (!state.hasToken)
            continue;
        const SlotState* before = nullptr;
        if (slots_) {
            if (const auto it = slots_->find(key); it != slots_->end())
                before = &it->second;
        }
        // A token that is newly seen, or seen on the first scan, resets the read budget to
        // kCertReadAttempts, even if the key was already pending.
        if (!before || !before->hasToken)
            pending_[key] = kCertReadAttempts;
    }
    // Pending reads are dropped for slots whose card or reader is gone, so no read targets a
    // removed card.
    std::erase_if(pending_, [&](const auto& entry) {
        const auto it = next.find(entry.first);
        return it == next.end() || !it->second.hasToken;
    });
    // Called before slots_ is replaced, with the new map, and after pending_ already reflects the
    // new scan.
    scheduleRecheck(next);
    slots_ = std::move(*scanned);
    readPendingCertificates();
}

void CardWatcher::scheduleRecheck(const SlotMap& snapshot)
{
    const auto now = ops_.now();
    // lastRecheck_ is empty until the first call, so the first tick queues every present token.
    // Later ticks do so only after kRecheckPeriod. Keys already pending keep their remaining
    // attempts.
    if (lastRecheck_ && now - *lastRecheck_ < kRecheckPeriod)
        return;
    lastRecheck_ = now;
    for (const auto& [key, state] : snapshot) {
        if (state.hasToken && !pending_.contains(key))
            pending_[key] = kCertReadAttempts;
    }
}

void CardWatcher::readPendingCertificates()
{
    // pending_ is ordered by vendor ID then slot number.
    for (auto it = pending_.begin(); it != pending_.end();) {
        SlotCertificateRead read = ops_.readCertificate(it->first.vendorID, it->first.slotID);
        if (!read.attempted)
            return; // busy again: the rest keep their counts for the next tick
        // A failed read costs one attempt. When the count reaches 0, the slot is logged and
        // dropped until its card is inserted again or the next recheck.
        if (read.error || !read.cert) {
            if (--it->second > 0) {
                ++it;
                continue;
            }
            smartlog::logger().Debug("pkcs11", "Takılan kartın sertifikası okunamadı",
                                     read.error ? read.error->text() : "no certificate");
            it = pending_.erase(it);
            continue;
        }
        // The key is copied before erase, which invalidates the iterator holding it.
        const SlotKey key = it->first;
        it = pending_.erase(it);
        publishCertificate(key, read.cert.get());
    }
}

void CardWatcher::publishCertificate(const SlotKey& key, const X509* cert)
{
    // The end date goes into the event both formatted and as days left from now. If it cannot be
    // read, only a debug line is logged, but onCert still runs.
    if (const auto end = certNotAfter(cert)) {
        ops_.publish(HelperEvent{.Type = "certificate_read",
                                 .VendorId = key.vendorID,
                                 .SlotId = key.slotID,
                                 .ValidTo = platform::timefmt::certificateValidity(*end),
                                 .DaysLeft = certDaysLeft(*end, ops_.now())});
    } else {
        smartlog::logger().Debug("pkcs11", "Takılan kartın sertifikası okunamadı", end.error().text());
    }
    if (ops_.onCert)
        ops_.onCert(cert);
}

void CardWatcher::run(std::stop_token stop, chr::milliseconds period)
{
    platform::Sleeper sleeper;
    platform::PeriodicTask::runLoop(
        period,
        [this](std::stop_token) {
            tick();
            return true;
        },
        std::move(stop), sleeper);
}

CardWatcherOps cardWatcherOps(std::shared_ptr<ReaderAggregator> aggregator, std::shared_ptr<EventHub> hub)
{
    CardWatcherOps ops;
    ops.scan = [aggregator](const SlotMap& previous) { return aggregator->scanSlots(previous); };
    ops.readCertificate = [aggregator](std::string_view vendorID, CK_SLOT_ID slotID) {
        return aggregator->readSlotCertificate(vendorID, slotID);
    };
    ops.publish = [hub](const HelperEvent& e) { hub->publish(e); };
    ops.onCert = [aggregator](const X509* cert) {
        if (const auto& alerts = aggregator->certAlerts())
            alerts->check(cert);
    };
    ops.now = [] { return chr::system_clock::now(); };
    return ops;
}

RunningCardWatcher::RunningCardWatcher(CardWatcherOps ops, std::shared_ptr<EventHub> hub, chr::milliseconds period)
    : hub_(std::move(hub))
{
    // The CardWatcher lives inside the thread's lambda, so only that thread touches its state.
    // finished_ is set under stopMu_ after run returns, so stop can wait on it with a deadline
    // instead of joining blindly.
    thread_ = std::jthread([this, watcher = CardWatcher(std::move(ops)), period](std::stop_token stop) mutable {
        watcher.run(stop, period);
        {
            const std::lock_guard lock(stopMu_);
            finished_ = true;
        }
        finishedCv_.notify_all();
    });
}

RunningCardWatcher::~RunningCardWatcher()
{
    (void)stop();
    if (thread_.joinable())
        thread_.join(); // a tick that outlived an earlier stop's deadline
}

platform::Status RunningCardWatcher::stop(Deadline deadline)
{
    std::unique_lock lock(stopMu_);
    thread_.request_stop();
    // Closed right after the signal, so open streams end even while a tick is still in a driver.
    if (hub_)
        hub_->close();
    // Returns at once when called from the watcher's own thread, where joining would deadlock, or
    // when an earlier stop already joined.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id())
        return platform::ok();
    const auto finished = [&] { return finished_; };
    // Deadline::max() waits without limit. Any other deadline may return an error while the thread
    // is still in a driver call, leaving the join to the destructor.
    if (deadline == Deadline::max())
        finishedCv_.wait(lock, finished);
    else if (!finishedCv_.wait_until(lock, deadline, finished))
        return platform::fail(platform::Error::wrap("stop card watcher: a driver call is still running",
                                                    platform::Error("context deadline exceeded")));
    thread_.join(); // it has left its loop; the lock it took on the way out is free again
    return platform::ok();
}

std::shared_ptr<RunningCardWatcher> watchCards(std::shared_ptr<ReaderAggregator> aggregator,
                                               std::shared_ptr<EventHub> hub)
{
    // The hub goes both to the publish operation and to the runner, which closes it on stop.
    return std::make_shared<RunningCardWatcher>(cardWatcherOps(std::move(aggregator), hub), hub);
}

} // namespace tarvikvx
