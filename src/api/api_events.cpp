/*
 * Serves a Server-Sent Events stream. The handler requires an Origin header and subscribes a queue
 * on the hub. It then lifts the connection deadlines and sends the headers and a retry hint.
 * Finally streamEvents writes each event as a data line and a ping comment once per period.
 * Subscription ties the queue to the hub, so the queue is unsubscribed on whatever path the
 * handler returns. Every chunk is flushed at once.
 */
#include "api/api_events.hpp"

#include <cstdlib>
#include <utility>

#include "core/test_limits.hpp"
#include "platform/http/response.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace http = platform::http;

namespace {

// Unsubscribes on every way out of the stream.
class Subscription {
public:
    Subscription(std::shared_ptr<EventHub> hub, std::shared_ptr<EventQueue> queue)
        : hub_(std::move(hub)), queue_(std::move(queue))
    {}
    // Copies are deleted so that only one object unsubscribes the queue.
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { hub_->unsubscribe(queue_); }

    EventQueue& queue() const { return *queue_; }

private:
    std::shared_ptr<EventHub> hub_;
    std::shared_ptr<EventQueue> queue_;
};

} // namespace

void keepStreamOpen(http::ResponseWriter& w)
{
    if (auto st = w.setReadDeadline(http::TimePoint{}); !st)
        smartlog::logger().Warning("http", "olay akışı okuma zaman aşımı kaldırılamadı", st.error().text());
    if (auto st = w.setWriteDeadline(http::TimePoint{}); !st)
        smartlog::logger().Warning("http", "olay akışı yazma zaman aşımı kaldırılamadı", st.error().text());
}

platform::Status writeEventChunk(http::ResponseWriter& w, std::string_view text)
{
    if (auto st = w.write(text); !st)
        return st;
    return w.flush();
}

void streamEvents(http::ResponseWriter& w, http::Request& r, EventQueue& queue, std::chrono::milliseconds pingPeriod)
{
    using Clock = std::chrono::steady_clock;
    // The token is taken once so that queue.next can wake when the request is cancelled.
    const std::stop_token stop = r.cancellation().token();
    Clock::time_point nextPing = Clock::now() + pingPeriod;
    for (;;) {
        // Checked before each wait too, so a cancel that came during a write ends the loop without
        // another wait.
        if (r.cancellation().cancelled())
            return;
        // nextPing is an absolute deadline that events do not reset, so an event mid-period leaves
        // the ping beat unchanged.
        EventQueue::Next next = queue.next(stop, nextPing);
        switch (next.what) {
        case EventQueue::Wake::closed:
        case EventQueue::Wake::stopped:
            return;
        case EventQueue::Wake::event:
            if (!writeEventChunk(w, "data: " + eventJSON(*next.event) + "\n\n"))
                return;
            break;
        case EventQueue::Wake::timeout: {
            if (Clock::now() < nextPing)
                break; // woken early; wait out the rest of the period
            if (!writeEventChunk(w, ": ping\n\n"))
                return;
            // Pings stay on the stream's own beat; a write that took longer than a period skips the
            // missed pings instead of sending them in a burst.
            const Clock::time_point now = Clock::now();
            // Example: with a period of 25 s, the ping due at 25 s is written, but the write ends
            // at 61 s. nextPing steps to 50 s, then 75 s, so the next ping is at 75 s.
            while (nextPing <= now)
                nextPing += pingPeriod;
            break;
        }
        }
    }
}

EventStreamOptions eventStreamOptions()
{
    EventStreamOptions options;
    // Starts from the 25-second default, which shortenFromEnv may replace from the test variable.
    shortenFromEnv("TARVIKVX_TEST_EVENTS_PING_MS", options.pingPeriod);
    return options;
}

http::Handler EventsHandler(std::shared_ptr<EventHub> hub, EventStreamOptions options)
{
    // With a zero period, the catch-up loop in streamEvents could never move nextPing past now, so
    // the default is used instead.
    if (options.pingPeriod <= std::chrono::milliseconds::zero())
        options.pingPeriod = EventStreamOptions{}.pingPeriod;
    return [hub = std::move(hub), options](http::ResponseWriter& w, http::Request& r) {
        if (r.headers.get("Origin").empty()) {
            http::writePlainError(w, 403, "origin required");
            return;
        }
        // A null queue means the hub takes no more listeners.
        auto queue = hub->subscribe();
        if (!queue) {
            http::writePlainError(w, 503, "too many listeners");
            return;
        }
        const Subscription subscription(hub, std::move(queue));

        keepStreamOpen(w);
        w.header().set("Content-Type", "text/event-stream");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(200);
        // The SSE retry field asks the browser to wait 3000 ms before reconnecting. Flushing it
        // shows the client the stream is open.
        if (!writeEventChunk(w, "retry: 3000\n\n"))
            return;
        streamEvents(w, r, subscription.queue(), options.pingPeriod);
    };
}

} // namespace tarvikvx
