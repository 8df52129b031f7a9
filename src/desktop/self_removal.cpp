/*
 * Watches the helper's own program file. systemSelfRemovalOps fills a SelfRemovalOps with the
 * path, an existence test, a replacement test and the clean-up steps, and SelfRemovalWatch runs
 * check through checkOnce on a PeriodicTask every ops.interval. When the path is definitely gone,
 * the shell menu and the login start are removed, then shutdown and exit(0) run. When a different
 * executable regular file stands at the path, relaunchAfterExit is asked for, then shutdown and
 * exit(0) run.
 */
#include "desktop/self_removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/test_limits.hpp"
#include "desktop/linux_entries.hpp"
#include "desktop/shell_menu.hpp"
#include "platform/fs.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx::desktop {

std::string launchDomainTarget(uid_t uid) { return fmt::format("gui/{}/{}", uid, kLaunchAgentLabel); }

void removeLaunchAgent(const platform::process::RunFn& run, uid_t uid)
{
    // Without a home folder there is no agent file to delete, and the launchctl calls are skipped
    // as well.
    if (platform::fs::homeDir().empty())
        return;
    (void)::unlink(launchAgentPath().c_str());
    if (!run)
        return;
    (void)run({"launchctl", "bootout", launchDomainTarget(uid)});
    (void)run({"launchctl", "remove", std::string(kLaunchAgentLabel)});
}

platform::Result<bool> pathExists(const std::filesystem::path& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0)
        return true;
    // Only ENOENT counts as absent; any other errno, such as a permission error on a parent
    // folder, becomes an error, which check treats as still present.
    if (errno == ENOENT)
        return false;
    return platform::fail(platform::fs::sysError("stat", path, errno));
}

std::optional<std::pair<dev_t, ino_t>> programIdentity(const std::filesystem::path& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

SelfRemovalOps systemSelfRemovalOps(std::function<void()> shutdown, std::function<void(int)> exit,
                                    std::function<void()> relaunchAfterExit)
{
    SelfRemovalOps ops;
    // Fixed now: a later move of the program must read as its disappearance.
    if (const auto program = helperProgramPath())
        ops.watched = *program;
    // The running program's own file, as it was at start; a new file at the path is a new program.
    if (const auto running = programIdentity("/proc/self/exe"); running && relaunchAfterExit) {
        ops.replaced = [running = *running](const std::filesystem::path& path) {
            const auto now = programIdentity(path);
            // Counts as replaced only for an executable regular file with a different identity; a
            // missing file gives nullopt and false, which leaves the gone case to exists.
            return now && *now != running && ::access(path.c_str(), X_OK) == 0;
        };
        ops.relaunchAfterExit = std::move(relaunchAfterExit);
    }
    shortenFromEnv("TARVIKVX_TEST_SELF_REMOVAL_INTERVAL_MS", ops.interval);
    ops.exists = pathExists;
    ops.removeShellMenu = [] { (void)applyShellMenu(false); };
    if (ui::hostDesktop() == ui::Desktop::macOS)
        ops.removeLoginStart = [] { removeLaunchAgent(platform::process::runAndWait, ::getuid()); };
    else
        ops.removeLoginStart = [] { (void)removeAutostartEntry(userLinuxPlaces()); };
    ops.shutdown = std::move(shutdown);
    ops.exit = std::move(exit);
    return ops;
}

SelfRemovalWatch::SelfRemovalWatch(SelfRemovalOps ops) : ops_(std::move(ops)) {}

SelfRemovalWatch::~SelfRemovalWatch() { stop(); }

void SelfRemovalWatch::start()
{
    // A second start, or one with no path to watch, does nothing, so each watch runs at most one
    // task.
    if (ops_.watched.empty() || task_)
        return;
    // The task captures this, and the destructor calls stop, so the task does not outlive the
    // watch.
    task_ = std::make_unique<platform::PeriodicTask>(ops_.interval, [this] { return checkOnce(); });
}

void SelfRemovalWatch::stop()
{
    // From the clean-up's shutdown, which runs on the watch's own thread, this only asks it to end.
    if (task_)
        task_->stop();
}

bool SelfRemovalWatch::check()
{
    // Without an exists operation the path always counts as present.
    const platform::Result<bool> present = ops_.exists ? ops_.exists(ops_.watched) : platform::Result<bool>(true);
    // Anything but a definite "gone" (a folder we may not read, for one) means: keep watching.
    if (!present)
        return true;
    // Either way the helper ends here: a clean shutdown, then the exit.
    const auto end = [this] {
        if (ops_.shutdown)
            ops_.shutdown();
        if (ops_.exit)
            ops_.exit(0);
        return false;
    };
    // Present: end only when another program now stands at the path, otherwise keep watching.
    if (*present) {
        if (!ops_.replaced || !ops_.replaced(ops_.watched))
            return true;
        smartlog::logger().Info("ui", "Yeni sürüm kuruldu, yeni program başlatılıyor", "exe=" + ops_.watched.string());
        if (ops_.relaunchAfterExit)
            ops_.relaunchAfterExit();
        // The relaunch is asked for before shutdown and exit, while the helper still runs.
        return end();
    }
    smartlog::logger().Info("ui", "App silindi, kendini kaldırıyor", "exe=" + ops_.watched.string());
    // Gone: the file-manager entries and the login start are removed before shutdown, in the order
    // the ops fields list them.
    if (ops_.removeShellMenu)
        ops_.removeShellMenu();
    if (ops_.removeLoginStart)
        ops_.removeLoginStart();
    return end();
}

bool SelfRemovalWatch::checkOnce()
{
    try {
        return check();
    } catch (const std::exception& e) {
        smartlog::logger().Warning("ui", "Uygulama dosyası denetlenemedi", e.what());
        // An exception counts as a look that found nothing, so the next tick checks again.
        return true;
    }
}

std::unique_ptr<SelfRemovalWatch> startSelfUninstallWatch(std::function<void()> shutdown, std::function<void(int)> exit,
                                                          std::function<void()> relaunchAfterExit)
{
    auto watch = std::make_unique<SelfRemovalWatch>(
        systemSelfRemovalOps(std::move(shutdown), std::move(exit), std::move(relaunchAfterExit)));
    watch->start();
    return watch;
}

} // namespace tarvikvx::desktop
