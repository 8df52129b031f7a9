/*
 * Implements Sleeper's stoppable waits on a condition_variable_any and PeriodicTask's scheduling
 * loop on top of them. A wake sets woken_ under the mutex, so it stays pending until a wait
 * consumes it, and finish decides how a wait ended. runLoop advances its deadlines on a grid,
 * saturating at time_point::max so that no arithmetic overflows.
 */
#include "platform/task.hpp"

namespace tarvikvx::platform {

// Example: hours::max() would overflow now + d, so the comparison against max() - now returns max
// instead; a zero or negative duration returns now, ending the wait at once.
Sleeper::Clock::time_point Sleeper::deadlineAfter(Clock::duration d)
{
    const Clock::time_point now = Clock::now();
    if (d <= Clock::duration::zero())
        return now;
    if (d >= Clock::time_point::max() - now)
        return Clock::time_point::max();
    return now + d;
}

WaitEnd Sleeper::finish(bool woken, const std::stop_token& stop)
{
    // A stop outranks a wake: the caller is leaving either way, and its loop must not run again.
    if (stop.stop_requested())
        return WaitEnd::stopped;
    // Clearing the flag consumes the wake, so the next wait blocks again.
    if (woken) {
        woken_ = false;
        return WaitEnd::woken;
    }
    return WaitEnd::elapsed;
}

WaitEnd Sleeper::waitUntil(Clock::time_point deadline, std::stop_token stop)
{
    // max() means no limit, so it goes to the untimed wait rather than to wait_until.
    if (deadline == Clock::time_point::max())
        return wait(std::move(stop));
    std::unique_lock lock(mu_);
    // The stop_token overload also returns on a stop request, giving the predicate's value; finish
    // sorts out stop, wake and timeout from that.
    const bool woken = cv_.wait_until(lock, stop, deadline, [this] { return woken_; });
    return finish(woken, stop);
}

WaitEnd Sleeper::wait(std::stop_token stop)
{
    std::unique_lock lock(mu_);
    const bool woken = cv_.wait(lock, stop, [this] { return woken_; });
    return finish(woken, stop);
}

void Sleeper::wake()
{
    {
        const std::lock_guard lock(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

bool sleepFor(std::chrono::steady_clock::duration d, std::stop_token stop)
{
    Sleeper sleeper;
    // A fresh Sleeper is never woken, so only the elapsed time or the stop can end this wait.
    return sleeper.waitFor(d, std::move(stop)) == WaitEnd::elapsed;
}

void PeriodicTask::runLoop(std::chrono::steady_clock::duration period, const Tick& tick, std::stop_token stop,
                           Sleeper& sleeper, Options options)
{
    using Clock = Sleeper::Clock;
    if (period <= Clock::duration::zero())
        period = Clock::duration(1); // a zero period would spin; the smallest step still yields
    Clock::time_point next = Sleeper::deadlineAfter(options.firstDelay.value_or(period));
    for (;;) {
        if (sleeper.waitUntil(next, stop) == WaitEnd::stopped)
            return;
        if (!tick(stop) || stop.stop_requested())
            return;
        const Clock::time_point now = Clock::now();
        // Once next saturates at max, the following wait has no limit and only a wake or a stop
        // ends it.
        if (next > Clock::time_point::max() - period) {
            next = Clock::time_point::max();
            continue;
        }
        // Example: with a 10 s period, a run due at 20 s that ends at 35 s moves next to 30 s,
        // which has passed, so the next run is at 45 s.
        next += period;
        if (next <= now) // the run overlapped grid points: no burst of catch-up runs
            next = Sleeper::deadlineAfter(period);
    }
}

// The int only tells this constructor from the template one; member order makes sleeper_ exist
// before thread_ starts the loop.
PeriodicTask::PeriodicTask(std::chrono::steady_clock::duration period, Tick tick, Options options, int)
    : thread_([this, period, tick = std::move(tick), options](std::stop_token stop) {
          runLoop(period, tick, std::move(stop), sleeper_, options);
      })
{}

PeriodicTask::~PeriodicTask()
{
    stop();
    if (thread_.joinable()) // destroyed from inside its own run: that run returns into a loop that ends
        thread_.detach();
}

void PeriodicTask::requestStop() noexcept { thread_.request_stop(); }

void PeriodicTask::stop()
{
    thread_.request_stop();
    // Joining its own thread would deadlock, so from the task's thread stop only requests.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

// A pending wait returns woken and tick runs; next then advances on the same grid, since it was
// not yet due.
void PeriodicTask::wake() { sleeper_.wake(); }

} // namespace tarvikvx::platform
