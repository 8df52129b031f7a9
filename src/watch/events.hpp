#pragma once

// The event hub: fans card and certificate events out to every open event stream. Each stream has a
// queue of its own with room for 16 events; a full queue drops new events for that stream only, so a
// slow or stalled client never holds back the card watcher or the other streams.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tarvikvx {

// One card or certificate event as sent on the event stream.
struct HelperEvent {
    std::string Type; // reader_connected, card_inserted, card_removed, reader_disconnected, certificate_read
    std::string VendorId;
    unsigned long SlotId = 0;
    std::string Label;                 // left out when empty
    std::string Reader;                // left out when empty
    std::string ValidTo;               // YYYY-MM-DDThh:mm:ssZ; left out when empty
    std::optional<long long> DaysLeft; // left out when absent; 0 is written

    bool operator==(const HelperEvent&) const = default;
};

// The event as one line of compact JSON (no line feed), keys in the record's order.
std::string eventJSON(const HelperEvent& event);

// One stream's pending events. Filled by the hub, emptied only by the stream's own thread.
class EventQueue {
public:
    static constexpr std::size_t kCapacity = 16;

    enum class Wake { event, closed, stopped, timeout };
    struct Next {
        Wake what = Wake::timeout;
        std::optional<HelperEvent> event;
    };

    // Appends a copy when there is room; never waits. False when full or closed.
    [[nodiscard]] bool offer(const HelperEvent& event);
    // Waits for the first of: a queued event, the queue being closed, a stop request, the deadline.
    // A stop request wins; queued events are handed out before the close is reported.
    Next next(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
    void close();
    bool closed() const;
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<HelperEvent> events_;
    bool closed_ = false;
};

class EventHub {
public:
    static constexpr std::size_t kMaxSubscribers = 32;

    EventHub() = default;
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // A new queue, or nullptr when the hub is closed or already has kMaxSubscribers.
    std::shared_ptr<EventQueue> subscribe();
    // Removes and closes the queue if it is still registered; after close() nothing happens.
    void unsubscribe(const std::shared_ptr<EventQueue>& queue);
    // Offers a copy to every queue without waiting.
    void publish(const HelperEvent& event);
    // Refuses subscribers from now on and closes every queue.
    void close();

    std::size_t subscriberCount() const;
    bool isClosed() const;

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<EventQueue>> subs_;
    bool closed_ = false;
};

} // namespace tarvikvx
