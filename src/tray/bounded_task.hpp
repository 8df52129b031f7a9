#pragma once

// A menu task that may be stuck in a card driver: the status snapshot it takes calls into the
// vendors' modules, and a hanging module never returns. When the menu ends, such a task is joined if
// it finishes within the grace period and otherwise left to the process's end, so a hanging driver
// never holds the exit. The body must own (share) everything it uses.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tarvikvx::tray {

class BoundedTask {
public:
    explicit BoundedTask(std::function<void(std::stop_token)> body)
        : state_(std::make_shared<State>()), thread_([state = state_, body = std::move(body)](std::stop_token stop) {
              body(std::move(stop));
              const std::lock_guard lock(state->mu);
              state->done = true;
              state->cv.notify_all();
          })
    {}
    BoundedTask(BoundedTask&&) = default;
    BoundedTask& operator=(BoundedTask&&) = default;
    ~BoundedTask() { finish(); }

    // Asks the task to stop and joins it when it ends within `grace`; otherwise lets it run on.
    // True when the task has ended (or was already joined).
    bool finish(std::chrono::milliseconds grace = std::chrono::seconds(1))
    {
        if (!thread_.joinable())
            return true;
        thread_.request_stop();
        bool done = false;
        {
            std::unique_lock lock(state_->mu);
            done = state_->cv.wait_for(lock, grace, [&] { return state_->done; });
        }
        if (done)
            thread_.join();
        else
            thread_.detach(); // stuck in a driver call; what it uses it owns, so nothing dangles
        return done;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

} // namespace tarvikvx::tray
