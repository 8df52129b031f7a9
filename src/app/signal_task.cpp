/*
 * Turns SIGINT and SIGTERM into one call of the stored action on a task of its own. The handler
 * only writes a byte to a process-wide self-pipe. The task polls that pipe together with a stop
 * pipe owned by each object. start makes both pipes and launches the task before it installs the
 * handlers. stop wakes the task through the stop pipe, so it ends without running the action, and
 * the destructor then closes that pipe.
 */
#include "app/signal_task.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace {

// Self-pipe shared with the handler, made once per process.
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int)
{
    // errno is saved and restored because write may change it while the interrupted code is
    // relying on its value.
    const int saved = errno;
    const char byte = 1;
    // Non-blocking: further signals while one is pending are dropped (a queue of one place).
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

bool makeSignalPipe()
{
    static std::once_flag once;
    static bool made = false;
    // call_once makes the pipe at most once, even when several tasks start at the same time; a
    // failed pipe2 is not retried, so every later call returns false.
    std::call_once(once, [] { made = ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0; });
    return made;
}

// Waits for a signal byte or the stop byte; true for a signal.
bool waitForSignal(int stopFd)
{
    // Slot 0 is the shared signal pipe and slot 1 this task's stop pipe; the timeout of -1 makes
    // the task sleep until one of them is ready.
    pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // The stop pipe is checked before the signal pipe, so when both are ready the stop wins
        // and the action does not run.
        if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            return false;
        if ((fds[0].revents & POLLIN) != 0) {
            char byte = 0;
            if (::read(signalPipe[0], &byte, 1) == 1)
                return true;
            // Another reader took it or a spurious wake-up: wait again.
            continue;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0)
            return false;
    }
}

} // namespace

SignalTask::SignalTask(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {}

SignalTask::~SignalTask()
{
    stop();
    for (int& fd : stopPipe_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool SignalTask::start()
{
    // A second start while a task exists reports success without starting another task or
    // installing the handlers again.
    if (task_.joinable())
        return true;
    if (!makeSignalPipe())
        return false;
    if (stopPipe_[0] < 0 && ::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    task_ = std::jthread([this, stopFd = stopPipe_[0]] {
        if (!waitForSignal(stopFd))
            return;
        // Exceptions from the action are logged and swallowed, because one escaping the thread
        // function would call std::terminate.
        try {
            if (onSignal_)
                onSignal_();
        } catch (const std::exception& e) {
            smartlog::logger().Error("startup", "Kapanış sinyali işlenemedi", e.what());
        } catch (...) {
            smartlog::logger().Error("startup", "Kapanış sinyali işlenemedi", "unknown exception");
        }
    });

    struct sigaction sa{};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets slow system calls interrupted by the signal resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return true;
}

void SignalTask::stop()
{
    if (!task_.joinable())
        return;
    const char byte = 0;
    // After the action has run, the task has already returned and join comes back at once.
    [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], &byte, 1);
    task_.join();
}

} // namespace tarvikvx
