#pragma once

// The menu held in memory. On its own it is the headless kit: with no desktop to show it, the menu
// still exists (its state can be read, its items clicked) and run() blocks the main thread until
// Quit or a termination signal. Desktop kits derive from it and mirror each change to the toolkit
// through the hooks, which run under the model's lock in the order of the changes.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tray/click_router.hpp"
#include "tray/kit.hpp"

namespace tarvikvx::tray {

enum class ItemKind { item, checkbox, separator };

struct MenuItem {
    ItemKind kind = ItemKind::item;
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool visible = true;
    bool checked = false;
};

class MemoryKit : public Kit {
public:
    void run(std::function<void()> onReady, std::function<void()> onExit) override;
    void quit() override;

    void setIcon(ImageBytes png, bool templateImage) override;
    void setTooltip(const std::string& text) override;
    ItemId addItem(const std::string& title, const std::string& tooltip) override;
    ItemId addCheckboxItem(const std::string& title, const std::string& tooltip, bool checked) override;
    void addSeparator() override;
    void setTitle(ItemId item, const std::string& title) override;
    void enable(ItemId item) override;
    void disable(ItemId item) override;
    void show(ItemId item) override;
    void hide(ItemId item) override;
    void check(ItemId item) override;
    void uncheck(ItemId item) override;
    bool isChecked(ItemId item) const override;
    std::optional<ItemId> waitClick(std::span<const ItemId> items, std::stop_token stop) override;

    // A click on the item as the user makes it: true when a task was waiting for it.
    bool click(ItemId item);
    // True while a task waits for clicks on the item.
    bool waitingForClick(ItemId item) const;

    // The menu as it stands, top to bottom; an ItemId is an index into it.
    std::vector<MenuItem> items() const;
    MenuItem item(ItemId id) const;
    std::vector<unsigned char> icon() const;
    bool iconIsTemplate() const;
    std::string tooltip() const;
    bool quitRequested() const;

protected:
    // Called under the model's lock, so they see the changes in order; they must not call the kit.
    virtual void itemAdded(ItemId, const MenuItem&) {}
    virtual void itemChanged(ItemId, const MenuItem&) {}
    virtual void iconChanged(ImageBytes, bool /*templateImage*/) {}
    virtual void tooltipChanged(const std::string&) {}
    // Every operation by name, with its arguments in brackets (for the recording kit).
    virtual void operation(const std::string&) {}
    // The first quit(); the headless loop is woken by the kit itself.
    virtual void quitting() {}

    // Waits until quit() was called (the headless loop).
    void waitForQuit();

private:
    ItemId add(MenuItem item, const std::string& op);
    template <typename Change> void change(ItemId item, const std::string& op, Change&& apply);

    mutable std::mutex mu_;
    std::condition_variable quitCv_;
    bool quit_ = false;
    std::vector<MenuItem> items_;
    std::vector<unsigned char> icon_;
    bool iconTemplate_ = false;
    std::string tooltip_;
    ClickRouter clicks_;
};

// The kit of a session without a desktop status area.
class HeadlessKit final : public MemoryKit {};

} // namespace tarvikvx::tray
