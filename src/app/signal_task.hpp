#pragma once

// The signal task: SIGINT and SIGTERM run the given action (the shutdown, then the end of the menu
// loop) on a task of the helper's own, never inside the signal handler, whose only work is to write
// one byte to a pipe.

#include <functional>
#include <thread>

namespace tarvikvx {

class SignalTask {
public:
    explicit SignalTask(std::function<void()> onSignal);
    ~SignalTask();
    SignalTask(const SignalTask&) = delete;
    SignalTask& operator=(const SignalTask&) = delete;

    // Installs the handlers and starts the task; false when the pipes cannot be made.
    [[nodiscard]] bool start();
    // Wakes and joins the task. The handlers stay, so a late signal is absorbed instead of killing
    // a process that is already shutting down.
    void stop();

private:
    std::function<void()> onSignal_;
    int stopPipe_[2] = {-1, -1};
    std::jthread task_;
};

} // namespace tarvikvx
