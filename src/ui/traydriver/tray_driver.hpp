#pragma once

// The menu-bar menu: a live status line, the certificate warning, the web site and settings pages,
// the update command, the usage-report and file-manager switches, and Quit. It runs over any Kit;
// the callbacks connect it to the rest of the helper, and each may be absent.
//
//   TrayDriver menu(makeDesktopKit(), callbacks);
//   menu.Run(); // on the main thread; returns after Quit (or requestQuit) with every task joined

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ui/traydriver/bounded_task.hpp"
#include "ui/status.hpp"
#include "ui/summary.hpp"
#include "ui/tray_callbacks.hpp"
#include "ui/traydriver/kit.hpp"

namespace tarvikvx::ui::traydriver {

// Sleeps for the period unless stop is requested first; false when it was.
using PeriodicWait = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
PeriodicWait stoppableWait();

inline constexpr std::chrono::milliseconds kRefreshPeriod = std::chrono::seconds(3);

// The items that change or are clicked; the checkboxes belong to their own click tasks.
struct trayMenu {
    ItemId status = -1;
    ItemId cert = -1;
    ItemId webApp = -1;
    ItemId settings = -1;
    ItemId update = -1;
    ItemId quit = -1;
};

class TrayDriver {
public:
    TrayDriver(std::shared_ptr<Kit> kit, TrayCallbacks callbacks, PeriodicWait wait = stoppableWait());
    ~TrayDriver();
    TrayDriver(const TrayDriver&) = delete;
    TrayDriver& operator=(const TrayDriver&) = delete;

    // Builds the menu when the kit is ready and runs the kit's loop on the calling thread. Returns
    // when the loop ends, after the refresh, click and checkbox tasks have stopped.
    void Run();
    // Stops and joins the tasks (Run does it itself when the loop ends).
    void stop();

private:
    void onReady();
    void buildMenu(const StatusSummary& summary);
    void addToggleItem(const std::string& title, const std::string& tooltip, const std::function<bool()>& query,
                       std::function<void(bool)> setter);
    void refreshMenu(std::stop_token stop);
    void refreshOnce();
    void handleClicks(std::stop_token stop);
    void handleUpdateClick();
    void startTask(std::function<void(std::stop_token)> body);

    std::shared_ptr<Kit> kit_;
    const TrayCallbacks cb_;
    const PeriodicWait wait_;
    trayMenu menu_;
    std::string lastCertTitle_; // the refresh task's own

    std::mutex tasksMu_;
    std::vector<BoundedTask> tasks_;
};

// Runs the menu over the kit until Quit.
void Run(std::shared_ptr<Kit> kit, TrayCallbacks callbacks);

// Flips the item's check mark and hands the new state to the setter.
void toggleCheckbox(Kit& kit, ItemId item, const std::function<void(bool)>& setter);
// Shows the warning title when there is one and it differs from the last; hides the item when there
// is none. Returns the title for the next call.
std::string applyCertMenu(Kit& kit, ItemId item, std::optional<int> daysLeft, const std::string& lastTitle);
// Title and enabled state of the update item for the updater's state.
void applyUpdateMenu(Kit& kit, ItemId item, const UpdateStatus& update);
std::string updateItemTitle(const UpdateStatus& update);
bool updateItemEnabled(const UpdateStatus& update);
// Runs the action when there is one; a failure inside it is logged, never passed on.
void call(const std::function<void()>& action);

} // namespace tarvikvx::ui::traydriver
