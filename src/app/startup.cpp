#include "app/startup.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/main_tray.hpp"
#include "core/paths.hpp"
#include "core/prefs.hpp"
#include "smartlog/file_logger.hpp"
#include "smartlog/logger.hpp"
#include "core/version.hpp"
#include "handoff/local_import.hpp"
#include "handoff/shell.hpp"
#include "ui/desktop.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TARVIKVX_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVIKVX_LEAK_CHECK 1
#endif
#endif
#if TARVIKVX_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace tarvikvx {

ModeChoice chooseMode(std::span<const std::string> args)
{
    ModeChoice choice;
    if (args.size() >= 2 && args[0] == "--apply-update") {
        choice.mode = Mode::applyUpdate;
        choice.jobPath = args[1];
        return choice;
    }
    if (args.size() == 3 && args[0] == "--shell" && handoff::isLocalImportIntent(args[1])) {
        choice.mode = Mode::shell;
        choice.intent = args[1];
        choice.file = args[2];
    }
    return choice;
}

std::shared_ptr<ShutdownOnce> makeShutdownOperation(std::shared_ptr<RunningServer> server,
                                                    std::chrono::milliseconds deadline)
{
    return std::make_shared<ShutdownOnce>([server = std::move(server), deadline] {
        smartlog::logger().Info("startup", "Kapanış başlatıldı");
        if (server) {
            const platform::Status s = server->shutdown(deadline);
            if (!s)
                smartlog::logger().Warning("http", "Bağlantılar tamamlanamadan kapatıldı", s.error().text());
        }
        smartlog::logger().Info("startup", "Durduruldu");
    });
}

namespace {
std::atomic<std::shared_ptr<ShutdownOnce>>& shutdownRef()
{
    static std::atomic<std::shared_ptr<ShutdownOnce>> ref;
    return ref;
}
} // namespace

void publishShutdownHook(std::shared_ptr<ShutdownOnce> op) { shutdownRef().store(std::move(op)); }

bool shutdownHook()
{
    const std::shared_ptr<ShutdownOnce> op = shutdownRef().load();
    if (!op)
        return false;
    (*op)();
    return true;
}

void exitProcess(int status)
{
    std::fflush(nullptr);
#if TARVIKVX_LEAK_CHECK
    // _Exit skips the leak checker's exit hook; instrumented builds run it here.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

void failStartup(bool filePending)
{
    if (filePending)
        (void)ui::Notify(handoff::kShellNoticeTitle, handoff::kShellHelperNotStarted);
    exitProcess(1);
}

namespace {

// pending: a file from the file manager that no running helper took; this process delivers it to
// its own server once that listens.
int runOrdinary(const StartupHooks& hooks, std::optional<handoff::PendingShellFile> pending)
{
    const bool filePending = pending.has_value();

    // 1. The log.
    const std::filesystem::path logPath = logFilePath();
    platform::Result<smartlog::FileLogger> log = smartlog::New(logPath, smartlog::LogBuffer());
    if (!log) {
        std::cerr << "log setup failed: " << log.error().text() << '\n';
        failStartup(filePending);
    }
    smartlog::setLogger(log->logger);
    smartlog::SmartLogger& logger = smartlog::logger();
    logger.Info("startup", "Tarvi KVX Helper başladı",
                "version=" + std::string(kVersion) + " logPath=" + logPath.string());

    // 2. and 3. The configuration.
    const platform::Result<std::filesystem::path> cfgPath = configPath();
    if (!cfgPath) {
        logger.Error("startup", "Çalıştırılabilir dosya konumu bulunamadı", cfgPath.error().text());
        failStartup(filePending);
    }
    const platform::Result<Config> loaded = LoadConfig(*cfgPath);
    if (!loaded) {
        logger.Error("startup", "Yapılandırma dosyası okunamadı",
                     "path=" + cfgPath->string() + " err=" + loaded.error().text());
        failStartup(filePending);
    }
    const Config config = *loaded;

    // 4. The user's state.
    setHelperPrefs(loadPrefsStore(settingsPath()));

    // 5. and 6. The server.
    platform::Result<std::unique_ptr<RunningServer>> started = StartServer(config, hooks.server);
    if (!started) {
        logger.Error("startup", "HTTP sunucu başlatılamadı", started.error().text());
        // Typically another helper took the port meanwhile: the file goes to that one.
        if (pending) {
            if (handoff::handOffWhenHelperStarts(*pending, config.Port, handoff::defaultShellOps())) {
                log->close();
                return 0;
            }
            failStartup(filePending);
        }
        exitProcess(1);
    }
    const std::shared_ptr<RunningServer> server(std::move(*started));

    // 7. to 9.
    logger.Info("http", "HTTP sunucu çalışıyor", "addr=" + server->address());
    const std::shared_ptr<ShutdownOnce> shutdown = makeShutdownOperation(server);
    publishShutdownHook(shutdown);
    if (hooks.startBackgroundServices)
        hooks.startBackgroundServices(config, *server);

    // ---- Long-lived parts: started once the server listens, stopped in reverse order after the
    // main loop (a termination signal ends the process without waiting for them). ----
    std::unique_ptr<handoff::ShellDeliveryTask> shellDelivery;
    if (pending) {
        shellDelivery = std::make_unique<handoff::ShellDeliveryTask>(config.Port, std::move(*pending));
        shellDelivery->start();
    }
    const auto stopLongLivedParts = [&] {
        if (shellDelivery)
            shellDelivery->stop();
    };
    // ---- end of the long-lived parts ----

    // 10. The main loop; returns on Quit or after a termination signal ran the shutdown.
    runUI(config, server->readers(), [shutdown] { (*shutdown)(); });

    // 11.
    stopLongLivedParts();
    (*shutdown)();
    log->close();
    return 0;
}

} // namespace

int runHelper(std::span<const std::string> args, const StartupHooks& hooks)
{
    const ModeChoice choice = chooseMode(args);
    switch (choice.mode) {
    case Mode::applyUpdate:
        std::cerr << "--apply-update: güncelleme uygulama kipi bu derlemede yok (iş dosyası: " << choice.jobPath
                  << ")\n";
        return 1;
    case Mode::shell: {
        // Nothing here may write the log: the process becomes the helper only when no helper answers.
        handoff::ShellOutcome outcome = handoff::takeShellRequest(args, handoff::defaultShellOps());
        if (outcome.done)
            return 0;
        return runOrdinary(hooks, std::move(outcome.pending));
    }
    case Mode::ordinary:
        break;
    }
    return runOrdinary(hooks, std::nullopt);
}

} // namespace tarvikvx
