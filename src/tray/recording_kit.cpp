/*
 * Wraps MemoryKit's ready action so that ready_ is set only after the caller's action returns. It
 * records every operation under its own mutex and gives tests polling helpers instead of sleeps.
 */
#include "tray/recording_kit.hpp"

#include <thread>

namespace tarvikvx::tray {

void RecordingKit::run(std::function<void()> onReady, std::function<void()> onExit)
{
    MemoryKit::run(
        [this, onReady = std::move(onReady)] {
            if (onReady)
                onReady();
            {
                const std::lock_guard lock(logMu_);
                ready_ = true;
            }
            readyCv_.notify_all();
        },
        std::move(onExit));
}

void RecordingKit::operation(const std::string& op)
{
    // operation() is called while MemoryKit holds its own lock, so logMu_ is taken inside mu_; the
    // log readers take only logMu_.
    const std::lock_guard lock(logMu_);
    log_.push_back(op);
}

std::vector<std::string> RecordingKit::log() const
{
    const std::lock_guard lock(logMu_);
    return log_;
}

void RecordingKit::clearLog()
{
    const std::lock_guard lock(logMu_);
    log_.clear();
}

bool RecordingKit::waitUntilReady(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(logMu_);
    return readyCv_.wait_for(lock, timeout, [&] { return ready_; });
}

bool RecordingKit::eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the deadline, so one that already holds returns true even
    // with a zero timeout; otherwise it is polled about once a millisecond.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool RecordingKit::clickWhenWaiting(ItemId item, std::chrono::milliseconds timeout)
{
    if (!eventually([&] { return waitingForClick(item); }, timeout))
        return false;
    return click(item);
}

} // namespace tarvikvx::tray
