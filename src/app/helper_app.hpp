#pragma once

// The ordinary helper process. It owns every long-lived part: the log, the preferences, the HTTP
// server (and through it the card drivers and the card watcher), the shutdown operation and the
// background tasks. Parts are started once what they need runs, and stopped in reverse order.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_tray.hpp"
#include "app/relaunch.hpp"
#include "app/startup.hpp"
#include "core/config.hpp"
#include "core/prefs.hpp"
#include "handoff/shell.hpp"
#include "smartlog/file_logger.hpp"
#include "telemetry/telemetry.hpp"
#include "ui/notification_queue.hpp"

namespace tarvikvx {

class HelperApp {
public:
    // pending: a file from the file manager that no running helper took; this process delivers it
    // to its own server once that listens.
    explicit HelperApp(StartupHooks hooks, std::optional<handoff::PendingShellFile> pending = std::nullopt);
    ~HelperApp();
    HelperApp(const HelperApp&) = delete;
    HelperApp& operator=(const HelperApp&) = delete;

    // Start-up, the main loop and the orderly stop; returns the exit status.
    [[nodiscard]] int run();

    // A started part's stop, run at shutdown after the parts registered later.
    void own(std::string name, std::function<void()> stop);

private:
    void openLog();
    // A start in a terminal shows a failure there too.
    void tellTerminal(std::string_view message, std::string_view detail) const;
    Config readConfig();
    void loadUserState();
    [[nodiscard]] bool startServer();
    [[nodiscard]] int serverStartFailed();
    void startBackgroundServices();
    void stopParts();
    // Lets go of the process-wide references to the parts, so they end with this object.
    void unpublish();
    MenuHooks menuHooks() const;
    // After the orderly stop: becomes the new program when one was installed over this one.
    void relaunchIfAsked();

    StartupHooks hooks_;
    std::optional<handoff::PendingShellFile> pending_;
    std::optional<smartlog::FileLogger> log_;
    std::filesystem::path logPath_;
    Config config_;
    std::shared_ptr<prefsStore> prefs_;
    std::shared_ptr<ui::NotificationQueue> notifications_;
    std::shared_ptr<Telemetry> usageReport_;
    std::shared_ptr<RunningServer> server_;
    std::shared_ptr<ShutdownOnce> shutdown_;
    // Ends the main loop from the parts that end the helper (an installed update, self-removal).
    std::shared_ptr<QuitSwitch> quit_ = std::make_shared<QuitSwitch>();
    // Asked for by the self-removal watch when a newer program replaced this one.
    std::shared_ptr<RelaunchRequest> relaunch_ = std::make_shared<RelaunchRequest>();

    struct OwnedPart {
        std::string name;
        std::function<void()> stop;
    };
    std::vector<OwnedPart> parts_;
};

} // namespace tarvikvx
