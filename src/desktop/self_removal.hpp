#pragma once

// Self-removal: when the user deletes (or moves) the helper's program, the running helper notices
// within seconds, takes out its file-manager entries and what starts it at login (the launch agent on
// macOS, its own autostart entry elsewhere), shuts down and exits with status 0.
//
// Upgrade in place: when another program file takes the place of the running one (a package manager
// installs a newer version by renaming it over the old), the helper shuts down cleanly and the new
// program is started in its place (relaunch), so the port is free for it and no deleted program keeps
// running until the next login.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "ui/desktop.hpp"

namespace tarvikvx::desktop {

inline constexpr std::string_view kLaunchAgentLabel = "com.tarvikvx.helper";

// "gui/<uid>/com.tarvikvx.helper": the agent in the user's login domain.
std::string launchDomainTarget(uid_t uid);

// Deletes the launch agent's file, then "launchctl bootout" and "launchctl remove"; every outcome is
// ignored. Nothing happens when the home folder is unknown.
void removeLaunchAgent(const platform::process::RunFn& run, uid_t uid);

struct SelfRemovalOps {
    // The watched path; empty: it could not be determined and no watch starts.
    std::filesystem::path watched;
    std::chrono::milliseconds interval{std::chrono::seconds(10)};
    // Whether the path exists; only a definite "no" counts as gone.
    std::function<platform::Result<bool>(const std::filesystem::path&)> exists;
    // Whether a program file other than the running one now lies at the path; empty: never.
    std::function<bool(const std::filesystem::path&)> replaced;
    // Asks for the program at the path to be started once the helper has shut down.
    std::function<void()> relaunchAfterExit;
    // The clean-up, in this order once the path is gone; every outcome is ignored.
    std::function<void()> removeShellMenu;
    std::function<void()> removeLoginStart;
    std::function<void()> shutdown;
    std::function<void(int status)> exit;
};

// The system's operations: the helper's program path, stat, the process-wide integration switched
// off, the launch agent (macOS) or the autostart entry (elsewhere). `shutdown` and `exit` come from
// start-up.
SelfRemovalOps systemSelfRemovalOps(std::function<void()> shutdown, std::function<void(int)> exit,
                                    std::function<void()> relaunchAfterExit = {});

// The identity of the file at the path (device and inode, following links); nullopt when it cannot
// be examined or is not a regular file.
std::optional<std::pair<dev_t, ino_t>> programIdentity(const std::filesystem::path& path);

// Whether something exists at the path, following links: false only for "does not exist".
platform::Result<bool> pathExists(const std::filesystem::path& path);

class SelfRemovalWatch {
public:
    explicit SelfRemovalWatch(SelfRemovalOps ops);
    ~SelfRemovalWatch();
    SelfRemovalWatch(const SelfRemovalWatch&) = delete;
    SelfRemovalWatch& operator=(const SelfRemovalWatch&) = delete;

    // Starts the watch on a thread of its own; does nothing when there is no path to watch.
    void start();
    // Wakes and joins the thread (from the watch's own clean-up it only asks it to end).
    void stop();

    // One look: false when the path is gone and the clean-up ran, or the program was replaced and
    // the relaunch asked for.
    bool check();

private:
    bool checkOnce(); // check(), an exception logged: the watch goes on

    SelfRemovalOps ops_;
    std::unique_ptr<platform::PeriodicTask> task_;
};

// The watch over the system's operations, started; its owner stops it at shutdown.
std::unique_ptr<SelfRemovalWatch> startSelfUninstallWatch(std::function<void()> shutdown, std::function<void(int)> exit,
                                                          std::function<void()> relaunchAfterExit = {});

} // namespace tarvikvx::desktop
