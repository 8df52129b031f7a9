#pragma once

// The menu-bar status-item kit: what the menu needs of a desktop's status area. The menu logic
// (tray_driver.*) talks only to this interface; each desktop has one implementation:
//
//   memory_kit.*       the menu held in memory; the headless kit (no desktop) and the base of the others
//   recording_kit.*    the memory kit with a log of every operation and clicks made by tests
//   appindicator_kit.* a StatusNotifierItem through libayatana-appindicator3 over GTK (Linux desktops)
//   a Cocoa kit (macOS) goes behind the same interface in one file of its own.
//
// Every operation but run() may be called from any thread; a kit that owns a toolkit thread carries
// the change out there.

#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "tray/icons.hpp"

namespace tarvikvx::tray {

// An item of the menu, as returned by the add operations (separators have none).
using ItemId = int;

class Kit {
public:
    virtual ~Kit() = default;

    // The menu loop. Blocks the calling (main) thread until quit(); calls onReady once, on a task of
    // its own, when the menu bar is ready, and onExit once the loop has ended. Either may be empty.
    virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
    // Ends the menu loop; only the first call acts. A call before run() makes run() return at once.
    virtual void quit() = 0;

    virtual void setIcon(ImageBytes png, bool templateImage) = 0;
    virtual void setTooltip(const std::string& text) = 0;

    // A new item at the end of the menu (enabled, visible).
    virtual ItemId addItem(const std::string& title, const std::string& tooltip) = 0;
    virtual ItemId addCheckboxItem(const std::string& title, const std::string& tooltip, bool checked) = 0;
    virtual void addSeparator() = 0;

    virtual void setTitle(ItemId item, const std::string& title) = 0;
    virtual void enable(ItemId item) = 0;
    virtual void disable(ItemId item) = 0;
    virtual void show(ItemId item) = 0;
    virtual void hide(ItemId item) = 0;
    virtual void check(ItemId item) = 0;
    virtual void uncheck(ItemId item) = 0;
    virtual bool isChecked(ItemId item) const = 0;

    // Waits for the next click on one of the items. A click is offered without waiting: it reaches a
    // task waiting for that item at that moment and is lost otherwise. nullopt once stop is requested.
    virtual std::optional<ItemId> waitClick(std::span<const ItemId> items, std::stop_token stop) = 0;
};

} // namespace tarvikvx::tray
