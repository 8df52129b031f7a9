#pragma once

// The process's entry and exit: which mode the command line asks for, the ordinary start-up
// sequence, the once-only shutdown operation and the start-up failure exit.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/main_tray.hpp"
#include "app/server.hpp"
#include "core/config.hpp"
#include "update/updater.hpp"

namespace tarvikvx {

enum class Mode { ordinary, applyUpdate, shell };

struct ModeChoice {
    Mode mode = Mode::ordinary;
    std::string jobPath; // applyUpdate
    std::string intent;  // shell
    std::string file;    // shell
};

// Decides the mode from the arguments after the program name: at least two arguments with the first
// exactly "--apply-update" is the update-application mode; exactly "--shell", a known intent and a
// path is a shell request; anything else (other arguments included) is an ordinary start.
ModeChoice chooseMode(std::span<const std::string> args);

// The shutdown operation, run once: concurrent callers wait until the first run has finished.
class ShutdownOnce {
public:
    explicit ShutdownOnce(std::function<void()> operation) : operation_(std::move(operation)) {}
    void operator()() { std::call_once(once_, operation_); }

private:
    std::once_flag once_;
    std::function<void()> operation_;
};

// The orderly stop of a running server: logs "Kapanış başlatıldı", ends every outgoing transfer of the
// HTTP client (platform::http::stopAllTransfers), shuts the server down within the
// deadline (a failure logged as a warning) and logs "Durduruldu".
std::shared_ptr<ShutdownOnce> makeShutdownOperation(std::shared_ptr<RunningServer> server,
                                                    std::chrono::milliseconds deadline = std::chrono::seconds(5));

// The process-wide shutdown operation, absent until the server listens.
void publishShutdownHook(std::shared_ptr<ShutdownOnce> op);
// Runs it when it is published; false when there is none yet.
bool shutdownHook();

// Flushes standard streams and ends the process at once with the status (no static destructors
// while server tasks may still be running).
[[noreturn]] void exitProcess(int status);

// The process-wide updater (HelperUpdater), absent until the server listens.
void publishHelperUpdater(std::shared_ptr<update::Updater> updater);
std::shared_ptr<update::Updater> HelperUpdater();

// Ends start-up with status 1; with a file pending the user is first told that the helper could
// not be started.
[[noreturn]] void failStartup(bool filePending = false);

// The parts of start-up that other areas provide.
struct StartupHooks {
    ServerExtensions server;
    // Starts the updater, usage report and Finder-menu sync tasks; none of them is waited for.
    std::function<void(const Config&, RunningServer&)> startBackgroundServices;
    // What the menu reaches of the updater and the file-manager integration (the updater defaults
    // to server.updater).
    MenuHooks menu;
};

// The whole process for these arguments (after the program name); returns the exit status.
[[nodiscard]] int runHelper(std::span<const std::string> args, const StartupHooks& hooks = {});

} // namespace tarvikvx
