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
    if (ops_.watched.empty() || thread_.joinable())
        return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void SelfRemovalWatch::stop()
{
    if (!thread_.joinable())
        return;
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id())
        return; // the clean-up's shutdown reached back here; the thread ends by itself
    wake_.notify_all();
    thread_.join();
}

bool SelfRemovalWatch::check()
{
    const platform::Result<bool> present = ops_.exists ? ops_.exists(ops_.watched) : platform::Result<bool>(true);
    // Anything but a definite "gone" (a folder we may not read, for one) means: keep watching.
    if (!present)
        return true;
    if (*present) {
        if (!ops_.replaced || !ops_.replaced(ops_.watched))
            return true;
        smartlog::logger().Info("ui", "Yeni sürüm kuruldu, yeni program başlatılıyor", "exe=" + ops_.watched.string());
        if (ops_.relaunchAfterExit)
            ops_.relaunchAfterExit();
        if (ops_.shutdown)
            ops_.shutdown();
        if (ops_.exit)
            ops_.exit(0);
        return false;
    }
    smartlog::logger().Info("ui", "App silindi, kendini kaldırıyor", "exe=" + ops_.watched.string());
    if (ops_.removeShellMenu)
        ops_.removeShellMenu();
    if (ops_.removeLoginStart)
        ops_.removeLoginStart();
    if (ops_.shutdown)
        ops_.shutdown();
    if (ops_.exit)
        ops_.exit(0);
    return false;
}

void SelfRemovalWatch::run(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mu_);
            if (wake_.wait_for(lock, stop, ops_.interval, [] { return false; }) || stop.stop_requested())
                return;
        }
        try {
            if (!check())
                return;
        } catch (const std::exception& e) {
            smartlog::logger().Warning("ui", "Uygulama dosyası denetlenemedi", e.what());
        }
    }
}

std::unique_ptr<SelfRemovalWatch> startSelfUninstallWatch(std::function<void()> shutdown,
                                                          std::function<void(int)> exit,
                                                          std::function<void()> relaunchAfterExit)
{
    auto watch = std::make_unique<SelfRemovalWatch>(
        systemSelfRemovalOps(std::move(shutdown), std::move(exit), std::move(relaunchAfterExit)));
    watch->start();
    return watch;
}

} // namespace tarvikvx::desktop
