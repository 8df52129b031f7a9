#include "app/helper_app.hpp"

#include <iostream>
#include <ranges>

#include "app/main_tray.hpp"
#include "app/second_start.hpp"
#include "app/start_line.hpp"
#include "app/usage_report.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "desktop/self_removal.hpp"
#include "desktop/shell_menu.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "smartlog/logger.hpp"
#include "ui/desktop.hpp"
#include "update/updater.hpp"

namespace tarvikvx {

HelperApp::HelperApp(StartupHooks hooks, std::optional<handoff::PendingShellFile> pending)
    : hooks_(std::move(hooks)), pending_(std::move(pending))
{}

HelperApp::~HelperApp()
{
    if (shutdown_)
        (*shutdown_)();
    stopParts();
    unpublish();
    if (log_)
        log_->close();
}

void HelperApp::unpublish()
{
    publishShutdownHook(nullptr);
    publishHelperUpdater(nullptr);
    setHelperTelemetry(nullptr);
    setHelperPrefs(nullptr);
}

void HelperApp::own(std::string name, std::function<void()> stop)
{
    parts_.push_back({std::move(name), std::move(stop)});
}

void HelperApp::stopParts()
{
    for (OwnedPart& part : std::views::reverse(parts_)) {
        try {
            if (part.stop)
                part.stop();
        } catch (const std::exception& e) {
            smartlog::logger().Warning("general", "Arka plan görevi durdurulamadı", part.name + ": " + e.what());
        }
    }
    parts_.clear();
}

void HelperApp::openLog()
{
    const std::filesystem::path logPath = logFilePath();
    platform::Result<smartlog::FileLogger> log = smartlog::New(logPath, smartlog::LogBuffer());
    if (!log) {
        std::cerr << "log setup failed: " << log.error().text() << '\n';
        failStartup(pending_.has_value());
    }
    log_ = std::move(*log);
    logPath_ = logPath;
    smartlog::setLogger(log_->logger);
    smartlog::logger().Info("startup", "Tarvi KVX Helper başladı",
                            "version=" + std::string(kVersion) + " logPath=" + logPath.string());
}

void HelperApp::tellTerminal(std::string_view message, std::string_view detail) const
{
    std::cerr << startFailureLine(message, detail, logPath_, platform::fs::homeDir()) << '\n';
}

Config HelperApp::readConfig()
{
    smartlog::SmartLogger& logger = smartlog::logger();
    const platform::Result<std::filesystem::path> path = configPath();
    if (!path) {
        logger.Error("startup", "Çalıştırılabilir dosya konumu bulunamadı", path.error().text());
        tellTerminal("Çalıştırılabilir dosya konumu bulunamadı", path.error().text());
        failStartup(pending_.has_value());
    }
    platform::Result<Config> loaded = LoadConfig(*path);
    if (!loaded) {
        logger.Error("startup", "Yapılandırma dosyası okunamadı",
                     "path=" + path->string() + " err=" + loaded.error().text());
        tellTerminal("Yapılandırma dosyası okunamadı", "path=" + path->string() + " err=" + loaded.error().text());
        failStartup(pending_.has_value());
    }
    return std::move(*loaded);
}

void HelperApp::loadUserState()
{
    prefs_ = loadPrefsStore(settingsPath());
    setHelperPrefs(prefs_);
    usageReport_ = createUsageReport();
}

bool HelperApp::startServer()
{
    // Connections, card drivers and files share the open-file limit; a desktop session's default
    // soft limit is a small part of what the hard limit allows.
    const std::uint64_t openFiles = platform::process::raiseOpenFileLimit();
    smartlog::logger().Debug("startup", "Açık dosya sınırı", "nofile=" + std::to_string(openFiles));
    notifications_ = std::make_shared<ui::NotificationQueue>(ui::NotifyLink);
    own("notifications", [queue = notifications_] { queue->stop(); });
    ServerExtensions ext = hooks_.server;
    if (!ext.updater)
        ext.updater = []() -> std::shared_ptr<ui::UpdateStatusProvider> { return HelperUpdater(); };
    if (!ext.recordSigns)
        ext.recordSigns = recordSignsInto(usageReport_);
    if (!ext.certNotify)
        ext.certNotify = [queue = notifications_](const std::string& title, const std::string& message,
                                                  const std::string& link) {
            queue->post({title, message, link, "Sertifika uyarısı gösterilemedi"});
        };
    platform::Result<std::unique_ptr<RunningServer>> started = StartServer(config_, ext);
    if (!started) {
        smartlog::logger().Error("startup", "HTTP sunucu başlatılamadı", started.error().text());
        tellTerminal("HTTP sunucu başlatılamadı", started.error().text());
        return false;
    }
    server_ = std::move(*started);
    // The terminal line comes before the log line, so whoever waits for the latter finds both.
    std::cerr << startLine(server_->address(), logPath_, platform::fs::homeDir()) << '\n';
    smartlog::logger().Info("http", "HTTP sunucu çalışıyor", "addr=" + server_->address());
    shutdown_ = makeShutdownOperation(server_);
    publishShutdownHook(shutdown_);
    return true;
}

int HelperApp::serverStartFailed()
{
    // Typically another helper took the port meanwhile: a carried file goes to that one.
    if (pending_ && handoff::handOffWhenHelperStarts(*pending_, config_.Port, handoff::defaultShellOps())) {
        log_->close();
        return 0;
    }
    // A carried file's failure is told by failStartup; without one, the desktop user still learns
    // that a helper runs (or why none could start) and where the log is.
    if (!pending_)
        tellDesktopServerStartFailed(config_.Port, logPath_, platform::fs::homeDir(), ui::Notify);
    failStartup(pending_.has_value());
}

void HelperApp::startBackgroundServices()
{
    // The updater: its checks start 90 seconds from now; an installation that replaces this program
    // frees the port through the shutdown operation and ends the main loop.
    auto updater = update::NewUpdater(config_, [shutdown = shutdown_, quit = quit_] {
        (*shutdown)();
        quit->request();
    });
    publishHelperUpdater(updater);
    updater->start();
    own("updater", [updater] { updater->stop(); });

    usageReport_->start(loadedVendorsOf(server_->readers()));
    own("usage report", [report = usageReport_] { report->stop(); });

    if (pending_) {
        auto delivery = std::make_shared<handoff::ShellDeliveryTask>(config_.Port, std::move(*pending_));
        pending_.reset();
        delivery->start();
        own("shell delivery", [delivery] { delivery->stop(); });
    }

    // The file-manager entries follow the stored preference.
    auto shellMenuSync = std::make_shared<desktop::ShellMenuSync>(desktop::syncShellMenu);
    shellMenuSync->start();
    own("file-manager entries", [shellMenuSync] { shellMenuSync->stop(); });

    // Deleting the application removes what it installed and ends the helper.
    // Installing a newer program over this one ends the helper the same way and starts the new one.
    if (const auto program = helperProgramPath())
        relaunch_->program = *program;
    std::shared_ptr<desktop::SelfRemovalWatch> selfRemoval =
        desktop::startSelfUninstallWatch([] { shutdownHook(); }, [quit = quit_](int) { quit->request(); },
                                         [relaunch = relaunch_] { relaunch->requested = true; });
    own("self-removal watch", [selfRemoval] { selfRemoval->stop(); });

    if (hooks_.startBackgroundServices)
        hooks_.startBackgroundServices(config_, *server_);
}

MenuHooks HelperApp::menuHooks() const
{
    MenuHooks menu = hooks_.menu;
    menu.quit = quit_;
    if (!menu.updater)
        menu.updater = []() -> std::shared_ptr<ui::UpdateStatusProvider> { return HelperUpdater(); };
    if (!menu.checkUpdates)
        menu.checkUpdates = [] {
            if (const auto updater = HelperUpdater())
                updater->CheckNow();
        };
    if (!menu.setShellMenuEnabled)
        menu.setShellMenuEnabled = desktop::setShellMenuEnabled;
    if (!menu.installUpdate)
        menu.installUpdate = [] {
            if (const auto updater = HelperUpdater())
                updater->InstallNow();
        };
    return menu;
}

int HelperApp::run()
{
    openLog();
    config_ = readConfig();
    loadUserState();
    if (!startServer())
        return serverStartFailed();
    startBackgroundServices();

    // The main loop; it returns on Quit or after a termination signal ran the shutdown.
    const bool menuSettled = runUI(config_, server_->readers(), [shutdown = shutdown_] { (*shutdown)(); }, menuHooks());

    (*shutdown_)();
    stopParts();
    if (!menuSettled || !server_->settled()) {
        // A thread is still inside a card driver's call. The driver's module and what the call
        // returns into must outlive it, so the process ends here instead of taking them down.
        smartlog::logger().Warning("startup", "Kart sürücüsü çağrısı bitmeden çıkılıyor",
                                   "a driver call did not return within the shutdown deadline");
        log_->close();
        relaunchIfAsked();
        exitProcess(0);
    }
    unpublish();
    log_->close();
    relaunchIfAsked();
    return 0;
}

void HelperApp::relaunchIfAsked()
{
    if (!relaunch_->requested || relaunch_->program.empty())
        return;
    std::fflush(nullptr);
    relaunchProgram(relaunch_->program);
}

} // namespace tarvikvx
