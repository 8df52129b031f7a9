#pragma once

// The server's wake-up pipe, over the platform's owning descriptor type, and its poll timeouts.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

#include "platform/fs.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx::platform::http::detail {

using fs::UniqueFd;

// A poll() timeout in milliseconds until the deadline: -1 for none (TimePoint{}), 0 once it passed,
// rounded up so that a wake-up never comes before it.
inline int pollTimeoutMs(TimePoint deadline)
{
    if (deadline == TimePoint{})
        return -1;
    const auto now = Clock::now();
    if (deadline <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

[[nodiscard]] inline bool setNonBlocking(int fd) noexcept
{
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// A self-pipe that wakes a poll() in another thread. signal() is safe from any thread.
class WakePipe {
public:
    WakePipe()
    {
        if (auto p = fs::makePipe(true)) {
            read_ = std::move(p->read);
            write_ = std::move(p->write);
        }
    }
    bool valid() const noexcept { return read_ && write_; }
    int readFd() const noexcept { return read_.get(); }
    // Signals that arrive before the reader drained the pipe share one byte.
    void signal() noexcept
    {
        if (signalled_.exchange(true, std::memory_order_acq_rel))
            return;
        const char b = 1;
        // A full pipe already wakes the reader; nothing is lost by a failed write.
        [[maybe_unused]] const auto n = ::write(write_.get(), &b, 1);
    }
    // Empties the pipe. The reader looks at the state it was woken for only after this, so a signal
    // racing with it either finds the flag still set (its change is seen by that look) or comes after
    // the flag is cleared and leaves a byte that wakes the reader again. Clearing first instead would
    // let a racing signal's byte be read here while its flag stays set: every later signal would then
    // be dropped, and the reader never woken again.
    void drain() noexcept
    {
        char buf[64];
        while (::read(read_.get(), buf, sizeof buf) > 0) {}
        signalled_.store(false, std::memory_order_release);
    }
    // drain() without the system call when nothing was signalled since the last drain; only for a
    // reader that no signal can race with.
    void drainIfSignalled() noexcept
    {
        if (signalled_.load(std::memory_order_acquire))
            drain();
    }

private:
    UniqueFd read_;
    UniqueFd write_;
    std::atomic<bool> signalled_{false};
};

} // namespace tarvikvx::platform::http::detail
