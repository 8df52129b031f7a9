#pragma once

// The menu-bar menu: a live status line, the certificate warning, the web site and settings pages,
// the update command, the usage-report and file-manager switches, and Quit. It runs over any Kit;
// the callbacks connect it to the rest of the helper, and each may be absent.
//
//   TrayDriver menu(makeDesktopKit(), callbacks);
//   menu.Run(); // on the main thread; returns after Quit (or the kit's quit()) with every task joined

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "tray/kit.hpp"
#include "tray/tray_callbacks.hpp"
#include "ui/status.hpp"
#include "ui/summary.hpp"

namespace tarvikvx::tray {

// Sleeps for the period unless stop is requested first; false when it was.
using PeriodicWait = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
PeriodicWait stoppableWait();

inline constexpr std::chrono::milliseconds kRefreshPeriod = std::chrono::seconds(3);

class TrayDriver {
public:
    TrayDriver(std::shared_ptr<Kit> kit, TrayCallbacks callbacks, PeriodicWait wait = stoppableWait());
    ~TrayDriver();
    TrayDriver(const TrayDriver&) = delete;
    TrayDriver& operator=(const TrayDriver&) = delete;

    // Builds the menu when the kit is ready and runs the kit's loop on the calling thread. Returns
    // when the loop ends, after the refresh, click and checkbox tasks have stopped: true when every
    // one was joined, false when one was left running in a call that did not return (a card driver).
    bool Run();
    // Stops the tasks (Run does it itself when the loop ends); the same result as Run's.
    bool stop();

private:
    // What the tasks use lives as long as the last of them, so that a task left in a driver call
    // still finds it when the call returns.
    class Menu;
    std::shared_ptr<Menu> menu_;
};

// Runs the menu over the kit until Quit; the result is TrayDriver::Run's.
bool Run(std::shared_ptr<Kit> kit, TrayCallbacks callbacks);

// Flips the item's check mark and hands the new state to the setter.
void toggleCheckbox(Kit& kit, ItemId item, const std::function<void(bool)>& setter);
// Shows the warning title when there is one and it differs from the last; hides the item when there
// is none. Returns the title for the next call.
std::string applyCertMenu(Kit& kit, ItemId item, std::optional<int> daysLeft, const std::string& lastTitle);
// Title and enabled state of the update item for the updater's state.
void applyUpdateMenu(Kit& kit, ItemId item, const ui::UpdateStatus& update);
std::string updateItemTitle(const ui::UpdateStatus& update);
bool updateItemEnabled(const ui::UpdateStatus& update);
// Runs the action when there is one; a failure inside it is logged, never passed on.
void call(const std::function<void()>& action);

} // namespace tarvikvx::tray
