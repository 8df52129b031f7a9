#pragma once

// Small owners of file descriptors used by the server.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace tarvikvx::platform::http::detail {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

inline bool setNonBlockingCloexec(int fd) noexcept
{
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return false;
    const int fdfl = ::fcntl(fd, F_GETFD);
    return fdfl >= 0 && ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) == 0;
}

// A self-pipe that wakes a poll() in another thread. signal() is safe from any thread.
class WakePipe {
public:
    WakePipe()
    {
        int fds[2];
        if (::pipe(fds) == 0) {
            read_.reset(fds[0]);
            write_.reset(fds[1]);
            setNonBlockingCloexec(fds[0]);
            setNonBlockingCloexec(fds[1]);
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
    // racing with it is either read here or leaves a byte that wakes the reader again.
    void drain() noexcept
    {
        signalled_.store(false, std::memory_order_release);
        char buf[64];
        while (::read(read_.get(), buf, sizeof buf) > 0) {
        }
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
