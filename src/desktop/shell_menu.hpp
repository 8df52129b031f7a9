#pragma once

// The file-manager integration as one switch: the Finder Quick Actions and Open-With applet on macOS,
// the desktop entries, MIME package and Dolphin service menu on freedesktop.org desktops. Every start
// re-applies the user's preference (so the entries point at the program now running); the menu's
// switch stores the preference and applies it at once.
//
//   desktop::setShellMenuEnabled(false); // the menu's "Sağ tık menüsünü göster" unticked

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/prefs.hpp"
#include "desktop/linux_entries.hpp"
#include "desktop/tools.hpp"
#include "platform/error.hpp"
#include "ui/desktop.hpp"

namespace tarvikvx::desktop {

// What the integration needs of the system; replaceable for tests.
struct ShellMenuOps {
    ui::Desktop desktop = ui::hostDesktop();
    Tools tools = systemTools();
    // The program the entries start (on macOS the executable inside the helper's bundle).
    std::function<platform::Result<std::filesystem::path>()> program;
    // The store holding ShellMenuOff; none: the integration is on.
    std::function<std::shared_ptr<prefsStore>()> prefs;
};

// The system's operations: helperProgramPath and the process-wide preference store.
ShellMenuOps systemShellMenuOps();

// On macOS: installs the Quick Actions and the applet for the bundle the executable lies in.
platform::Status writeHelperShellMenu(const platform::process::RunFn& run, const std::filesystem::path& servicesDir,
                                      const std::filesystem::path& appPath, const std::filesystem::path& executable);

class ShellMenu {
public:
    explicit ShellMenu(ShellMenuOps ops);

    // Installs (true) or removes everything; the combined error of the steps that failed. The caches
    // (Services menu, desktop databases) are refreshed in every case.
    platform::Status apply(bool enabled);
    // Applies the stored preference; a failure is logged as a warning.
    void sync();
    // Stores the preference (ShellMenuOff = !enabled) and applies it in the caller's thread.
    void setEnabled(bool enabled);

private:
    platform::Status applyLocked(bool enabled);
    void syncLocked();

    const ShellMenuOps ops_;
    // The start-up sync and a menu toggle may overlap: one apply at a time, and each reads the
    // preference under the lock, so the last one to run applies the latest choice.
    std::mutex mu_;
};

// The process-wide integration, over the system's operations.
ShellMenu& shellMenu();
platform::Status applyShellMenu(bool enabled);
void syncShellMenu();
void setShellMenuEnabled(bool enabled);

// The start-up sync as a task of its own: start() runs `sync` once on its thread, stop() waits for it.
class ShellMenuSync {
public:
    explicit ShellMenuSync(std::function<void()> sync);
    ~ShellMenuSync();
    ShellMenuSync(const ShellMenuSync&) = delete;
    ShellMenuSync& operator=(const ShellMenuSync&) = delete;

    void start();
    void stop();

private:
    std::function<void()> sync_;
    std::jthread thread_;
};

} // namespace tarvikvx::desktop
