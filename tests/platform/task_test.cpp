// The stoppable wait and the periodic task. Every wait that must end early is given an hour, so a
// test only passes when the stop or the wake (not the time) ended it.

#include "platform/task.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace tarvikvx::platform {
namespace {

using namespace std::chrono_literals;

TEST(Sleeper, EndsByTimeStopOrWake)
{
    Sleeper s;
    EXPECT_EQ(s.waitFor(1ms, {}), WaitEnd::elapsed);

    // Stop requested before the wait, and during it.
    std::stop_source before;
    before.request_stop();
    EXPECT_EQ(s.waitFor(1h, before.get_token()), WaitEnd::stopped);
    EXPECT_FALSE(sleepFor(1h, before.get_token()));

    std::stop_source during;
    auto waited = std::async(std::launch::async, [&] { return s.waitFor(1h, during.get_token()); });
    std::this_thread::sleep_for(20ms);
    during.request_stop();
    EXPECT_EQ(waited.get(), WaitEnd::stopped);

    // A wake during the wait, and one that came before it (kept for the next wait, used once).
    std::stop_source none;
    auto woken = std::async(std::launch::async, [&] { return s.wait(none.get_token()); });
    std::this_thread::sleep_for(20ms);
    s.wake();
    EXPECT_EQ(woken.get(), WaitEnd::woken);
    s.wake();
    EXPECT_EQ(s.waitFor(1h, none.get_token()), WaitEnd::woken);
    EXPECT_EQ(s.waitFor(1ms, none.get_token()), WaitEnd::elapsed);

    // A stop outranks a pending wake.
    s.wake();
    EXPECT_EQ(s.waitFor(1h, before.get_token()), WaitEnd::stopped);

    EXPECT_TRUE(sleepFor(1ms, none.get_token()));
    // A period too long to add to the clock waits without overflowing into the past.
    std::stop_source later;
    auto forever = std::async(std::launch::async,
                              [&] { return sleepFor(std::chrono::steady_clock::duration::max(), later.get_token()); });
    EXPECT_EQ(forever.wait_for(50ms), std::future_status::timeout);
    later.request_stop();
    EXPECT_FALSE(forever.get());
}

// Counts runs and lets the test wait for a number of them.
struct Runs {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    std::vector<std::chrono::steady_clock::time_point> at;

    void record()
    {
        {
            const std::lock_guard lock(mu);
            ++count;
            at.push_back(std::chrono::steady_clock::now());
        }
        cv.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 30s, [&] { return count >= n; });
    }
    int seen()
    {
        const std::lock_guard lock(mu);
        return count;
    }
};

TEST(PeriodicTask, RunsEveryPeriodUntilStopped)
{
    Runs runs;
    const auto started = std::chrono::steady_clock::now();
    PeriodicTask task(10ms, [&] { runs.record(); });
    ASSERT_TRUE(runs.waitFor(3));
    task.stop();
    const int after = runs.seen();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.seen(), after); // nothing runs once stop() returned
    const std::lock_guard lock(runs.mu);
    // Never before the first period, and one period apart at least on the grid.
    EXPECT_GE(runs.at[0] - started, 10ms);
    EXPECT_GE(runs.at[2] - started, 30ms);
}

TEST(PeriodicTask, StopDuringTheWaitReturnsAtOnceAndWakeRunsNow)
{
    Runs runs;
    std::atomic<bool> sawStop{false};
    auto task = std::make_unique<PeriodicTask>(1h, [&](std::stop_token stop) {
        // Looked at before the run is counted: once it is, the test may already be stopping the task.
        if (stop.stop_requested())
            sawStop = true;
        runs.record();
    });
    task->wake();
    ASSERT_TRUE(runs.waitFor(1)); // an hour early
    task->wake();
    ASSERT_TRUE(runs.waitFor(2));

    auto stopped = std::async(std::launch::async, [&] { task.reset(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready); // not an hour
    EXPECT_EQ(runs.seen(), 2);
    EXPECT_FALSE(sawStop);
}

TEST(PeriodicTask, FirstDelayAndEndingFromTheCallable)
{
    Runs runs;
    // First run at once, then every hour; the callable ends the task on its second run, woken.
    PeriodicTask task(
        1h,
        [&](std::stop_token) {
            runs.record();
            return runs.seen() < 2;
        },
        PeriodicTask::Options{.firstDelay = 0ms});
    ASSERT_TRUE(runs.waitFor(1));
    task.wake();
    ASSERT_TRUE(runs.waitFor(2));
    task.wake();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.seen(), 2);

    // A run gets the task's own stop token: a long run sees the stop and ends early.
    std::promise<void> entered;
    PeriodicTask blocking(
        1h,
        [&](std::stop_token stop) {
            entered.set_value();
            (void)sleepFor(1h, stop);
            return true;
        },
        PeriodicTask::Options{.firstDelay = 0ms});
    entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [&] { blocking.stop(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
}

} // namespace
} // namespace tarvikvx::platform
