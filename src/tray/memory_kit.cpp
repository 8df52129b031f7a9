/*
 * Keeps the whole menu as a vector of MenuItem, together with the icon, the tooltip and the quit
 * flag, all under one mutex. Each change updates the model, then reports itself through
 * operation() and the matching hook while the lock is still held, so derived kits see changes in
 * the order they were made. Clicks bypass the model and go through the ClickRouter. run() starts
 * the ready action on a BoundedTask, blocks until quit(), and only then calls onExit.
 */
#include "tray/memory_kit.hpp"

#include <thread>

#include "tray/bounded_task.hpp"

#include <fmt/format.h>

namespace tarvikvx::tray {

void MemoryKit::run(std::function<void()> onReady, std::function<void()> onExit)
{
    {
        // The menu is ready as soon as the loop runs; the ready action gets a task of its own so that
        // it may use the kit while the loop holds the main thread.
        // It may be stuck in a card driver; BoundedTask leaves it behind after a grace period.
        BoundedTask ready([onReady](std::stop_token) {
            if (onReady)
                onReady();
        });
        // Leaving this block destroys the task, which waits up to its grace period for the ready
        // action and otherwise leaves it running; onExit therefore runs only after that wait.
        waitForQuit();
    }
    if (onExit)
        onExit();
}

void MemoryKit::waitForQuit()
{
    std::unique_lock lock(mu_);
    // The predicate lets a quit() that came before run() return at once, instead of waiting for a
    // notify that has already happened.
    quitCv_.wait(lock, [&] { return quit_; });
}

void MemoryKit::quit()
{
    {
        const std::lock_guard lock(mu_);
        // Repeated calls return here, so the quit operation and the quitting hook fire once.
        if (quit_)
            return;
        quit_ = true;
        operation("quit");
        quitting();
    }
    // The notify comes after the lock is released, so the woken loop does not block on mu_
    // straight away.
    quitCv_.notify_all();
}

bool MemoryKit::quitRequested() const
{
    const std::lock_guard lock(mu_);
    return quit_;
}

void MemoryKit::setIcon(ImageBytes png, bool templateImage)
{
    const std::lock_guard lock(mu_);
    icon_.assign(png.begin(), png.end());
    iconTemplate_ = templateImage;
    operation(fmt::format("setIcon({} bytes, template={})", png.size(), templateImage));
    iconChanged(png, templateImage);
}

void MemoryKit::setTooltip(const std::string& text)
{
    const std::lock_guard lock(mu_);
    tooltip_ = text;
    operation("setTooltip(" + text + ")");
    tooltipChanged(text);
}

ItemId MemoryKit::add(MenuItem item, const std::string& op)
{
    const std::lock_guard lock(mu_);
    // Ids are indices and items are never removed, so the first item added is 0 and a separator
    // after it is 1, and ids stay valid for the menu's life.
    const auto id = static_cast<ItemId>(items_.size());
    items_.push_back(std::move(item));
    operation(op);
    itemAdded(id, items_.back());
    return id;
}

ItemId MemoryKit::addItem(const std::string& title, const std::string& tooltip)
{
    return add({ItemKind::item, title, tooltip}, "addItem(" + title + ")");
}

ItemId MemoryKit::addCheckboxItem(const std::string& title, const std::string& tooltip, bool checked)
{
    MenuItem item{ItemKind::checkbox, title, tooltip};
    item.checked = checked;
    return add(std::move(item), fmt::format("addCheckboxItem({}, checked={})", title, checked));
}

void MemoryKit::addSeparator() { add({ItemKind::separator}, "addSeparator"); }

// Applies the change, logs it as e.g. "hide[3]" and notifies the hook, all under one lock so that
// no other change can interleave.
template <typename Change> void MemoryKit::change(ItemId item, const std::string& op, Change&& apply)
{
    const std::lock_guard lock(mu_);
    // An id the kit did not hand out is the menu's own fault; dropping it keeps the menu usable.
    if (item < 0 || static_cast<std::size_t>(item) >= items_.size())
        return;
    apply(items_[static_cast<std::size_t>(item)]);
    operation(fmt::format("{}[{}]", op, item));
    itemChanged(item, items_[static_cast<std::size_t>(item)]);
}

void MemoryKit::setTitle(ItemId item, const std::string& title)
{
    change(item, "setTitle(" + title + ")", [&](MenuItem& m) { m.title = title; });
}
void MemoryKit::enable(ItemId item)
{
    change(item, "enable", [](MenuItem& m) { m.enabled = true; });
}
void MemoryKit::disable(ItemId item)
{
    change(item, "disable", [](MenuItem& m) { m.enabled = false; });
}
void MemoryKit::show(ItemId item)
{
    change(item, "show", [](MenuItem& m) { m.visible = true; });
}
void MemoryKit::hide(ItemId item)
{
    change(item, "hide", [](MenuItem& m) { m.visible = false; });
}
void MemoryKit::check(ItemId item)
{
    change(item, "check", [](MenuItem& m) { m.checked = true; });
}
void MemoryKit::uncheck(ItemId item)
{
    change(item, "uncheck", [](MenuItem& m) { m.checked = false; });
}

bool MemoryKit::isChecked(ItemId item) const
{
    const std::lock_guard lock(mu_);
    // An unknown id reads as unchecked rather than failing.
    if (item < 0 || static_cast<std::size_t>(item) >= items_.size())
        return false;
    return items_[static_cast<std::size_t>(item)].checked;
}

std::optional<ItemId> MemoryKit::waitClick(std::span<const ItemId> items, std::stop_token stop)
{
    return clicks_.wait(items, std::move(stop));
}

bool MemoryKit::click(ItemId item) { return clicks_.offer(item); }
bool MemoryKit::waitingForClick(ItemId item) const { return clicks_.waiting(item); }

std::vector<MenuItem> MemoryKit::items() const
{
    const std::lock_guard lock(mu_);
    return items_;
}

MenuItem MemoryKit::item(ItemId id) const
{
    const std::lock_guard lock(mu_);
    // An unknown id yields a default MenuItem: enabled, visible, with an empty title.
    if (id < 0 || static_cast<std::size_t>(id) >= items_.size())
        return {};
    return items_[static_cast<std::size_t>(id)];
}

std::vector<unsigned char> MemoryKit::icon() const
{
    const std::lock_guard lock(mu_);
    return icon_;
}

bool MemoryKit::iconIsTemplate() const
{
    const std::lock_guard lock(mu_);
    return iconTemplate_;
}

std::string MemoryKit::tooltip() const
{
    const std::lock_guard lock(mu_);
    return tooltip_;
}

} // namespace tarvikvx::tray
