#pragma once

// The card watcher: polls every loaded driver twice a second through the reader aggregator, turns
// the difference between two snapshots into events for the event hub, reads the certificate of every
// newly seen card (and again every 12 hours while it stays) and hands it to the expiry warnings.
// It only ever tries the aggregator's lock, so it never makes a user's PIN entry or signature wait.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/x509.h>

#include "card/reader_aggregator.hpp"
#include "platform/error.hpp"
#include "watch/certexpiry.hpp"
#include "watch/events.hpp"

namespace tarvikvx {

// The events of one slot, in the order reader_connected, card_inserted, card_removed,
// reader_disconnected. A null state means the slot is absent from that snapshot.
std::vector<HelperEvent> slotChangeEvents(const SlotKey& key, const SlotState* previous, const SlotState* next);
// The events of all slots, by vendor ID (byte-wise) then slot number.
std::vector<HelperEvent> diffSlots(const SlotMap& previous, const SlotMap& next);

// What the watcher needs of the rest of the helper; replaceable for tests.
struct CardWatcherOps {
    // None when the aggregator's lock was busy (nothing was scanned).
    std::function<std::optional<SlotMap>(const SlotMap& previous)> scan;
    std::function<SlotCertificateRead(std::string_view vendorID, CK_SLOT_ID slotID)> readCertificate;
    std::function<void(const HelperEvent&)> publish;
    // The expiry warnings; may be empty.
    std::function<void(const X509*)> onCert;
    std::function<std::chrono::system_clock::time_point()> now;
};

class CardWatcher {
public:
    static constexpr std::chrono::milliseconds kTickPeriod{500};
    static constexpr int kCertReadAttempts = 6;
    static constexpr std::chrono::hours kRecheckPeriod{12};

    explicit CardWatcher(CardWatcherOps ops);

    // One poll. Touches the watcher's state; call it from one thread only.
    void tick();
    // Ticks every period, the first one a period after the start, until the stop request. A tick that
    // overruns the period is followed by the next one a full period later, never by a burst.
    void run(std::stop_token stop, std::chrono::milliseconds period = kTickPeriod);

    // Slots whose certificate is still to be read, with the attempts left.
    const std::map<SlotKey, int>& pending() const noexcept { return pending_; }

private:
    void scheduleRecheck(const SlotMap& snapshot);
    void readPendingCertificates();
    void publishCertificate(const SlotKey& key, const X509* cert);

    CardWatcherOps ops_;
    std::optional<SlotMap> slots_;
    std::map<SlotKey, int> pending_;
    std::optional<std::chrono::system_clock::time_point> lastRecheck_;
};

// The watcher's operations over the aggregator and the hub, with the system clock.
CardWatcherOps cardWatcherOps(std::shared_ptr<ReaderAggregator> aggregator, std::shared_ptr<EventHub> hub);

// A watcher running on a thread of its own. stop() (or the destructor) ends it and closes the hub.
class RunningCardWatcher {
    using Deadline = std::chrono::steady_clock::time_point;

public:
    RunningCardWatcher(CardWatcherOps ops, std::shared_ptr<EventHub> hub,
                       std::chrono::milliseconds period = CardWatcher::kTickPeriod);
    ~RunningCardWatcher();
    RunningCardWatcher(const RunningCardWatcher&) = delete;
    RunningCardWatcher& operator=(const RunningCardWatcher&) = delete;

    // Signals the watcher to stop, closes the hub (ending every open stream) and waits for the
    // current tick to finish, but not past the deadline: a tick stuck in a driver call fails the stop
    // ("... context deadline exceeded") and is left to end on its own; the destructor joins it.
    // Safe to call more than once and from any thread but the watcher's.
    platform::Status stop(Deadline deadline = Deadline::max());

private:
    std::mutex stopMu_;
    std::condition_variable finishedCv_;
    bool finished_ = false; // the thread left its loop (guarded by stopMu_)
    std::shared_ptr<EventHub> hub_;
    std::jthread thread_;
};

// Starts the watcher over the aggregator; its owner stops it at shutdown.
std::shared_ptr<RunningCardWatcher> watchCards(std::shared_ptr<ReaderAggregator> aggregator,
                                               std::shared_ptr<EventHub> hub);

} // namespace tarvikvx
