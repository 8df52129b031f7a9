#pragma once

// Hands clicks to the tasks that wait for them, with the menu's rule that nothing queues: a click
// that finds no task waiting for its item is dropped. So a click made while the click task is busy
// with the previous action is lost, as the user sees it, instead of running later by surprise.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "tray/kit.hpp"

namespace tarvikvx::tray {

class ClickRouter {
public:
    // True when a task waiting for the item took the click.
    bool offer(ItemId item);
    std::optional<ItemId> wait(std::span<const ItemId> items, std::stop_token stop);
    // True while some task waits for the item.
    bool waiting(ItemId item) const;

private:
    struct Waiter {
        std::span<const ItemId> items;
        std::optional<ItemId> taken;
    };

    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::vector<Waiter*> waiters_;
};

} // namespace tarvikvx::tray
