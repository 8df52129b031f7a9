/*
 * Keeps the file-manager integration in line with the user's preference through one process-wide
 * ShellMenu whose mutex lets only one apply run at a time. apply installs or removes the entries;
 * sync reads ShellMenuOff from the store and applies its opposite; setEnabled stores the choice
 * first and then syncs. On macOS the Quick Actions and the Open-With applet are written or removed
 * and pbs is asked to refresh; elsewhere the Linux entries are handled. ShellMenuSync runs a sync
 * callback once on a thread of its own.
 */
#include "desktop/shell_menu.hpp"

#include "core/paths.hpp"
#include "desktop/openwith_app.hpp"
#include "desktop/quick_actions.hpp"
#include "platform/fs.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx::desktop {

ShellMenuOps systemShellMenuOps()
{
    ShellMenuOps ops;
    ops.program = helperProgramPath;
    ops.prefs = HelperPrefs;
    return ops;
}

platform::Status writeHelperShellMenu(const platform::process::RunFn& run, const std::filesystem::path& servicesDir,
                                      const std::filesystem::path& appPath, const std::filesystem::path& executable)
{
    // The executable lies in the bundle's Contents/MacOS.
    const std::filesystem::path bundle = executable.parent_path().parent_path().parent_path();
    const std::string b = bundle.string();
    // The folder three levels up must end in .app: /Applications/X.app/Contents/MacOS/x gives
    // /Applications/X.app.
    if (b.size() <= 3 || !b.ends_with(".app"))
        return platform::fail("helper is not running from its app bundle: " + executable.string());
    // Both writes run even when the first fails, and their errors are joined into one.
    ErrorList errors;
    errors.add(writeQuickActions(servicesDir, bundle));
    errors.add(writeOpenWithApp(run, appPath, bundle));
    return errors.result();
}

ShellMenu::ShellMenu(ShellMenuOps ops) : ops_(std::move(ops)) {}

platform::Status ShellMenu::apply(bool enabled)
{
    std::lock_guard lock(mu_);
    return applyLocked(enabled);
}

platform::Status ShellMenu::applyLocked(bool enabled)
{
    if (ops_.desktop == ui::Desktop::macOS) {
        if (platform::fs::homeDir().empty())
            return platform::fail("cannot find the home folder");
        const std::filesystem::path services = servicesDir();
        const std::filesystem::path app = openWithAppPath();
        ErrorList errors;
        if (enabled) {
            // A missing program operation is treated like an executable that cannot be found.
            const auto exe = ops_.program ? ops_.program() : platform::fail("cannot find executable path");
            if (exe)
                errors.add(writeHelperShellMenu(ops_.tools.run, services, app, *exe));
            else
                errors.add(exe.error());
        } else {
            errors.add(removeQuickActions(services));
            errors.add(removeOpenWithApp(ops_.tools.run, app));
        }
        // Finder re-reads the Services menu only when told; the outcome does not matter.
        (void)runMacTool(ops_.tools.run, kPbsTool, {"-update"});
        return errors.result();
    }

    const LinuxPlaces places = userLinuxPlaces();
    // A relative applications folder is taken to mean no home folder, and nothing is written.
    if (!places.applications.is_absolute())
        return platform::fail("cannot find the home folder");
    // Removal needs no program path, so it goes ahead even when the program cannot be found.
    if (!enabled)
        return removeLinuxShellMenu(ops_.tools, places);
    const auto program = ops_.program ? ops_.program() : platform::fail("cannot find executable path");
    if (!program)
        return platform::fail(program.error());
    return writeLinuxShellMenu(ops_.tools, places, *program);
}

void ShellMenu::syncLocked()
{
    const std::shared_ptr<prefsStore> store = ops_.prefs ? ops_.prefs() : nullptr;
    // With no store, or with ShellMenuOff false, the integration is on.
    const bool enabled = store == nullptr || !store->get().ShellMenuOff;
    const platform::Status applied = applyLocked(enabled);
    if (!applied)
        smartlog::logger().Warning("ui", "Sağ tık menüsü ayarı uygulanamadı", applied.error().text());
}

void ShellMenu::sync()
{
    std::lock_guard lock(mu_);
    syncLocked();
}

void ShellMenu::setEnabled(bool enabled)
{
    std::lock_guard lock(mu_);
    const std::shared_ptr<prefsStore> store = ops_.prefs ? ops_.prefs() : nullptr;
    if (store == nullptr) {
        // Nothing to remember the choice in: apply it for this run.
        const platform::Status applied = applyLocked(enabled);
        if (!applied)
            smartlog::logger().Warning("ui", "Sağ tık menüsü ayarı uygulanamadı", applied.error().text());
        return;
    }
    // The choice is stored before it is applied, and syncLocked reads it back, so the preference
    // stays saved even when applying it fails.
    store->update([enabled](userPrefs& p) { p.ShellMenuOff = !enabled; });
    syncLocked();
}

ShellMenu& shellMenu()
{
    // Built on first use; C++ runs this initialisation once, even when the first calls race.
    static ShellMenu menu(systemShellMenuOps());
    return menu;
}

platform::Status applyShellMenu(bool enabled) { return shellMenu().apply(enabled); }
void syncShellMenu() { shellMenu().sync(); }
void setShellMenuEnabled(bool enabled) { shellMenu().setEnabled(enabled); }

ShellMenuSync::ShellMenuSync(std::function<void()> sync) : sync_(std::move(sync)) {}

ShellMenuSync::~ShellMenuSync() { stop(); }

void ShellMenuSync::start()
{
    // A thread that is still joinable, even one that has finished, blocks a new start until stop
    // has joined it.
    if (thread_.joinable() || !sync_)
        return;
    thread_ = std::jthread([this] {
        // Exceptions are caught inside the thread, because one escaping the thread's function
        // would call std::terminate.
        try {
            sync_();
        } catch (const std::exception& e) {
            smartlog::logger().Warning("ui", "Sağ tık menüsü ayarı uygulanamadı", e.what());
        }
    });
}

void ShellMenuSync::stop()
{
    if (thread_.joinable())
        thread_.join();
}

} // namespace tarvikvx::desktop
