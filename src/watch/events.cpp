/*
 * Encodes card events as JSON lines and fans them out to per-stream queues. EventHub::publish
 * copies an event into every registered EventQueue through offer, which never waits and drops the
 * event when that queue is full or closed. Each stream's thread drains its own queue with next,
 * which wakes on an event, a close, its stop token or a deadline. Closing the hub closes every
 * queue, and each stream's next then reports closed once its queued events are drained.
 */
#include "watch/events.hpp"

#include <algorithm>

#include "platform/json/writer.hpp"

namespace tarvikvx {

std::string eventJSON(const HelperEvent& event)
{
    platform::json::JsonWriter w;
    w.beginObject();
    w.member("type", event.Type);
    w.member("vendorId", event.VendorId);
    w.member("slotId", event.SlotId);
    // Optional text fields are left out when empty rather than written as empty strings.
    if (!event.Label.empty())
        w.member("label", event.Label);
    if (!event.Reader.empty())
        w.member("reader", event.Reader);
    if (!event.ValidTo.empty())
        w.member("validTo", event.ValidTo);
    // Presence is tested rather than the value, so a DaysLeft of 0 is still written.
    if (event.DaysLeft)
        w.member("daysLeft", *event.DaysLeft);
    w.endObject();
    return w.finish(false);
}

bool EventQueue::offer(const HelperEvent& event)
{
    {
        const std::lock_guard lock(mu_);
        if (closed_ || events_.size() >= kCapacity)
            return false;
        events_.push_back(event);
    }
    // The waiter is woken after the lock is dropped, so it does not wake only to block on mu_.
    cv_.notify_one();
    return true;
}

EventQueue::Next EventQueue::next(std::stop_token stop, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mu_);
    // The wait ends on the predicate, a stop request or the deadline. The checks below then rank
    // these as stop first, then a queued event, then the close, then the timeout.
    cv_.wait_until(lock, stop, deadline, [this] { return !events_.empty() || closed_; });
    // A client that has gone away gets nothing more, even with events pending.
    if (stop.stop_requested())
        return {Wake::stopped, std::nullopt};
    if (!events_.empty()) {
        Next n{Wake::event, std::move(events_.front())};
        events_.pop_front();
        return n;
    }
    if (closed_)
        return {Wake::closed, std::nullopt};
    return {Wake::timeout, std::nullopt};
}

void EventQueue::close()
{
    {
        const std::lock_guard lock(mu_);
        closed_ = true;
    }
    // notify_all wakes every waiter, each of which then sees closed_ and returns unless an event
    // or a stop comes first.
    cv_.notify_all();
}

bool EventQueue::closed() const
{
    const std::lock_guard lock(mu_);
    return closed_;
}

std::size_t EventQueue::size() const
{
    const std::lock_guard lock(mu_);
    return events_.size();
}

std::shared_ptr<EventQueue> EventHub::subscribe()
{
    const std::lock_guard lock(mu_);
    // A refused subscriber gets nullptr, and the caller has to handle it.
    if (closed_ || subs_.size() >= kMaxSubscribers)
        return nullptr;
    auto queue = std::make_shared<EventQueue>();
    subs_.push_back(queue);
    return queue;
}

void EventHub::unsubscribe(const std::shared_ptr<EventQueue>& queue)
{
    const std::lock_guard lock(mu_);
    const auto it = std::find(subs_.begin(), subs_.end(), queue);
    // A queue that was already removed, for example by close, is ignored, so unsubscribing twice
    // is harmless.
    if (it == subs_.end())
        return;
    (*it)->close();
    subs_.erase(it);
}

void EventHub::publish(const HelperEvent& event)
{
    const std::lock_guard lock(mu_);
    // The hub lock is held across the offers; since offer never waits, a full or stalled queue
    // cannot hold up publish.
    for (const auto& queue : subs_)
        (void)queue->offer(event);
}

void EventHub::close()
{
    const std::lock_guard lock(mu_);
    closed_ = true;
    // Removed before closing, so a later unsubscribe finds nothing and each queue closes once.
    const auto subs = std::move(subs_);
    subs_.clear();
    for (const auto& queue : subs)
        queue->close();
}

std::size_t EventHub::subscriberCount() const
{
    const std::lock_guard lock(mu_);
    return subs_.size();
}

bool EventHub::isClosed() const
{
    const std::lock_guard lock(mu_);
    return closed_;
}

} // namespace tarvikvx
