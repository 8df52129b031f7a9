/*
 * Shows notifications one at a time on a worker thread. post appends to a bounded deque under mu_
 * and wakes the worker, which pops one, shows it outside the lock and logs any failure. stop marks
 * the queue stopped, drops what is pending and asks the worker to end.
 */
#include "ui/notification_queue.hpp"

#include "smartlog/logger.hpp"

namespace tarvikvx::ui {

NotificationQueue::NotificationQueue(Show show, std::size_t capacity)
    : show_(std::move(show)), capacity_(capacity), worker_([this](std::stop_token stop) { run(stop); })
{}

NotificationQueue::~NotificationQueue() { stop(); }

bool NotificationQueue::post(Notification n)
{
    {
        const std::lock_guard lock(mu_);
        if (stopped_ || pending_.size() >= capacity_)
            return false;
        pending_.push_back(std::move(n));
    }
    // Notified after the lock is released, so the woken worker does not block on mu_ at once.
    wake_.notify_one();
    return true;
}

void NotificationQueue::stop()
{
    {
        const std::lock_guard lock(mu_);
        stopped_ = true;
        pending_.clear();
    }
    worker_.request_stop();
    // A stop called from inside show_ runs on the worker itself, which cannot join itself, so
    // there it only asks the worker to stop.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
}

void NotificationQueue::run(std::stop_token stop)
{
    for (;;) {
        Notification n;
        {
            std::unique_lock lock(mu_);
            // Returns false only when stop is requested and nothing is pending. stop clears
            // pending_ first and post refuses once stopped_ is set, so after stop nothing more is
            // shown.
            if (!wake_.wait(lock, stop, [this] { return !pending_.empty(); }))
                return;
            n = std::move(pending_.front());
            pending_.pop_front();
        }
        platform::Status shown = platform::fail("no notifier");
        // Exceptions from show_ become a failure to log, so the worker thread keeps running.
        try {
            if (show_)
                shown = show_(n.title, n.message, n.link);
        } catch (const std::exception& e) {
            shown = platform::fail(e.what());
        }
        if (!shown)
            smartlog::logger().Warning("ui", n.failureMessage, shown.error().text());
    }
}

} // namespace tarvikvx::ui
