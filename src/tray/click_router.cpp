/*
 * Matches each click with at most one waiting task: wait() puts a Waiter living on its own stack
 * into the shared list and sleeps until offer() fills its taken slot, then removes it before
 * returning. waiting() checks what offer() would find at that moment.
 */
#include "tray/click_router.hpp"

#include <algorithm>

namespace tarvikvx::tray {

namespace {

bool wants(std::span<const ItemId> items, ItemId item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

} // namespace

bool ClickRouter::offer(ItemId item)
{
    {
        const std::lock_guard lock(mu_);
        // When several tasks want the item, the earliest registered waiter wins; a waiter already
        // holding a click is skipped.
        const auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                     [&](const Waiter* w) { return !w->taken && wants(w->items, item); });
        if (it == waiters_.end())
            return false;
        (*it)->taken = item;
    }
    cv_.notify_all();
    return true;
}

std::optional<ItemId> ClickRouter::wait(std::span<const ItemId> items, std::stop_token stop)
{
    Waiter self{items, std::nullopt};
    std::unique_lock lock(mu_);
    waiters_.push_back(&self);
    cv_.wait(lock, stop, [&] { return self.taken.has_value(); });
    std::erase(waiters_, &self);
    return self.taken;
}

bool ClickRouter::waiting(ItemId item) const
{
    const std::lock_guard lock(mu_);
    return std::any_of(waiters_.begin(), waiters_.end(),
                       [&](const Waiter* w) { return !w->taken && wants(w->items, item); });
}

} // namespace tarvikvx::tray
