#pragma once

// The main thread's loop: the menu-bar menu wired to the rest of the helper. runUI starts the signal
// task (SIGINT/SIGTERM run the shutdown operation and end the loop) and the greeting, chooses the
// menu-bar kit (the desktop's status area, or headless), and blocks until Quit or a signal.

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "app/server.hpp"
#include "core/config.hpp"
#include "platform/process.hpp"
#include "tray/kit.hpp"
#include "tray/tray_callbacks.hpp"
#include "ui/desktop.hpp"

namespace tarvikvx {

// Ends the loop of runUI from any thread (a termination signal, an installed update). A request
// made before the loop runs ends it at once; the loop that ends uses the request up.
class QuitSwitch {
public:
    void request();

    // The kit whose loop a request ends (null once the loop is over); runUI's own.
    void attach(std::shared_ptr<tray::Kit> kit);

private:
    std::mutex mu_;
    std::shared_ptr<tray::Kit> kit_;
    bool pending_ = false;
};

// What the menu reaches of parts that start elsewhere. Each may be empty.
struct MenuHooks {
    // The updater for the update item, as it exists when the menu is built (null: the item is hidden).
    uiStatusAdapter::UpdaterRef updater;
    // The updater's commands, run on a task of their own (CheckNow and InstallNow).
    std::function<void()> checkUpdates;
    std::function<void()> installUpdate;
    // The file-manager menu switch: stores the preference and applies it. Empty: the checkbox is hidden.
    std::function<void(bool)> setShellMenuEnabled;
    // The menu-bar kit; the desktop's choice when empty. Called on the main thread.
    std::function<std::shared_ptr<tray::Kit>()> kit;
    // Runs the browser opener of the menu and the greeting.
    platform::process::ProcessRunner runner = platform::process::systemRunner();
    // Shows the greeting's notifications.
    ui::Notifier notify = ui::Notify;
    // Ends the loop; runUI uses a switch of its own when there is none.
    std::shared_ptr<QuitSwitch> quit;
};

// Runs on the main thread; returns when the loop ends (Quit or a termination signal). `shutdown`
// is the once-only shutdown operation. False when a menu task was left running in a call that did
// not return (a card driver).
bool runUI(const Config& config, std::shared_ptr<ReaderStatusSource> readers, std::function<void()> shutdown,
           const MenuHooks& hooks = {});

// The menu's callbacks as runUI fills them; tasks started by the update commands go to `spawn`.
tray::TrayCallbacks makeTrayCallbacks(const Config& config, std::shared_ptr<ui::StatusProvider> status,
                                      std::function<void()> shutdown, const MenuHooks& hooks,
                                      std::function<void(std::function<void()>)> spawn);

// The greeting at start: after half a second, the first-run notification and settings page, or the
// "active" notification; then the one-time notice about the usage report. Ends early on stop.
void runStartupHelpers(const Config& config, const platform::process::ProcessRunner& runner, const ui::Notifier& notify,
                       std::stop_token stop = {});

// The usage-report switch: stores "telemetryOff", clears the counters when turned off, logs.
void setTelemetryEnabled(bool enabled);

} // namespace tarvikvx
