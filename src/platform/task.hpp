#pragma once

// Waiting and periodic work that a stop request ends at once: every background loop of the helper
// sleeps through these, so shutdown never waits out a period.
//
//   if (!platform::sleepFor(delay, stop)) return;          // false: stopped during the wait
//
//   platform::Sleeper sleeper;                              // a wait that can also be cut short
//   sleeper.waitUntil(deadline, stop);                      // ... by sleeper.wake() from another thread
//
//   platform::PeriodicTask task(std::chrono::minutes(1), [](std::stop_token stop) { refresh(stop); });
//   task.stop();                                            // or the destructor: wakes and joins
//
// Waits are condition-variable waits with a stop callback; no timed mutex is involved (timed locks
// go through pthread_mutex_clocklock, which ThreadSanitizer does not see).

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarvikvx::platform {

// How a wait ended.
enum class WaitEnd {
    elapsed, // the time came
    woken,   // Sleeper::wake was called (before or during the wait)
    stopped, // stop was requested (before or during the wait)
};

// A wait that ends at its time, on a stop request, or when another thread wakes it. A wake that
// comes while nobody waits is kept for the next wait, so a wake between deciding to wait and
// waiting is never lost (the next wait returns woken at once).
class Sleeper {
public:
    using Clock = std::chrono::steady_clock;

    WaitEnd waitUntil(Clock::time_point deadline, std::stop_token stop);
    WaitEnd waitFor(Clock::duration d, std::stop_token stop) { return waitUntil(deadlineAfter(d), stop); }
    // No time limit: only a wake or a stop ends it.
    WaitEnd wait(std::stop_token stop);

    void wake();

    // now + d, saturated so that a very long period (hours::max()) waits "forever" without overflow.
    static Clock::time_point deadlineAfter(Clock::duration d);

private:
    WaitEnd finish(bool woken, const std::stop_token& stop);

    std::mutex mu_;
    std::condition_variable_any cv_;
    bool woken_ = false; // guarded by mu_
};

// Sleeps for d unless stop is requested first. True when the whole time passed, false when stopped.
[[nodiscard]] bool sleepFor(std::chrono::steady_clock::duration d, std::stop_token stop);

// A callable run every period on a thread of its own until stopped (Go's time.Ticker with a context,
// Chromium's RepeatingTimer). The first run comes one firstDelay after the start; after that, runs
// keep to the period's grid from the start, and a run that overlaps grid points skips them rather
// than running again at once. A run receives the task's stop token so that long work inside it
// (a transfer, a driver scan) can end early; returning false from the callable ends the task.
// wake() brings the next run forward to now. The destructor stops and joins.
class PeriodicTask {
public:
    using Tick = std::function<bool(std::stop_token)>;

    struct Options {
        // The wait before the first run; unset: one period.
        std::optional<std::chrono::steady_clock::duration> firstDelay;
    };

    template <typename F>
        requires std::invocable<F&, std::stop_token> || std::invocable<F&>
    PeriodicTask(std::chrono::steady_clock::duration period, F&& tick, Options options = {})
        : PeriodicTask(period, adapt(std::forward<F>(tick)), options, 0)
    {}
    ~PeriodicTask();
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    // Asks the task to end without waiting for it (safe from inside a run).
    void requestStop() noexcept;
    // Asks the task to end and waits until a run in progress has returned (from the task's own
    // thread it only asks).
    void stop();
    // Runs the callable now (as soon as a run in progress has returned), then keeps the grid.
    void wake();

    // Calls tick on the calling thread on the schedule above until stop is requested or tick
    // returns false: the loop of a PeriodicTask, for owners that keep their own thread.
    static void runLoop(std::chrono::steady_clock::duration period, const Tick& tick, std::stop_token stop,
                        Sleeper& sleeper, Options options = {});

private:
    PeriodicTask(std::chrono::steady_clock::duration period, Tick tick, Options options, int);

    template <typename F> static Tick adapt(F&& f)
    {
        using Fn = std::decay_t<F>;
        if constexpr (std::invocable<Fn&, std::stop_token>) {
            if constexpr (std::is_void_v<std::invoke_result_t<Fn&, std::stop_token>>)
                return [f = Fn(std::forward<F>(f))](std::stop_token s) mutable {
                    f(std::move(s));
                    return true;
                };
            else
                return [f = Fn(std::forward<F>(f))](std::stop_token s) mutable {
                    return static_cast<bool>(f(std::move(s)));
                };
        } else {
            if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>)
                return [f = Fn(std::forward<F>(f))](std::stop_token) mutable {
                    f();
                    return true;
                };
            else
                return [f = Fn(std::forward<F>(f))](std::stop_token) mutable { return static_cast<bool>(f()); };
        }
    }

    Sleeper sleeper_;
    std::jthread thread_; // last: it starts after every member it uses exists
};

} // namespace tarvikvx::platform
