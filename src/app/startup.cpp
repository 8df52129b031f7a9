#include "app/startup.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/main_tray.hpp"
#include "app/start_line.hpp"
#include "core/paths.hpp"
#include "platform/fs.hpp"
#include "core/prefs.hpp"
#include "smartlog/file_logger.hpp"
#include "smartlog/logger.hpp"
#include "core/version.hpp"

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
    if (args.size() == 3 && args[0] == "--shell" &&
        std::find(std::begin(kShellIntents), std::end(kShellIntents), args[1]) != std::end(kShellIntents)) {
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
    // The desktop notice for a carried file comes with the shell hand-off; until then there is
    // never a file pending here.
    (void)filePending;
    exitProcess(1);
}

namespace {

int runOrdinary(const StartupHooks& hooks)
{
    constexpr bool filePending = false;

    // 1. The log.
    const std::filesystem::path logPath = logFilePath();
    platform::Result<smartlog::FileLogger> log = smartlog::New(logPath, smartlog::LogBuffer());
    if (!log) {
        std::cerr << "log setup failed: " << log.error().text() << '\n';
        failStartup(filePending);
    }
    smartlog::setLogger(log->logger);
    smartlog::SmartLogger& logger = smartlog::logger();
    // A start in a terminal shows its outcome there too.
    const auto tellTerminal = [&logPath](std::string_view message, std::string_view detail) {
        std::cerr << startFailureLine(message, detail, logPath, platform::fs::homeDir()) << '\n';
    };
    logger.Info("startup", "Tarvi KVX Helper başladı",
                "version=" + std::string(kVersion) + " logPath=" + logPath.string());

    // 2. and 3. The configuration.
    const platform::Result<std::filesystem::path> cfgPath = configPath();
    if (!cfgPath) {
        logger.Error("startup", "Çalıştırılabilir dosya konumu bulunamadı", cfgPath.error().text());
        tellTerminal("Çalıştırılabilir dosya konumu bulunamadı", cfgPath.error().text());
        failStartup(filePending);
    }
    const platform::Result<Config> loaded = LoadConfig(*cfgPath);
    if (!loaded) {
        logger.Error("startup", "Yapılandırma dosyası okunamadı",
                     "path=" + cfgPath->string() + " err=" + loaded.error().text());
        tellTerminal("Yapılandırma dosyası okunamadı", "path=" + cfgPath->string() + " err=" + loaded.error().text());
        failStartup(filePending);
    }
    const Config config = *loaded;

    // 4. The user's state.
    setHelperPrefs(loadPrefsStore(settingsPath()));

    // 5. and 6. The server.
    platform::Result<std::unique_ptr<RunningServer>> started = StartServer(config, hooks.server);
    if (!started) {
        logger.Error("startup", "HTTP sunucu başlatılamadı", started.error().text());
        tellTerminal("HTTP sunucu başlatılamadı", started.error().text());
        exitProcess(1);
    }
    const std::shared_ptr<RunningServer> server(std::move(*started));

    // 7. to 9. The terminal line comes before the log line, so whoever waits for the latter finds both.
    std::cerr << startLine(server->address(), logPath, platform::fs::homeDir()) << '\n';
    logger.Info("http", "HTTP sunucu çalışıyor", "addr=" + server->address());
    const std::shared_ptr<ShutdownOnce> shutdown = makeShutdownOperation(server);
    publishShutdownHook(shutdown);
    if (hooks.startBackgroundServices)
        hooks.startBackgroundServices(config, *server);

    // 10. The main loop; returns on Quit or after a termination signal ran the shutdown.
    runUI(config, server->readers(), [shutdown] { (*shutdown)(); });

    // 11.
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
    case Mode::shell:
        // The hand-off to a running helper is not built yet: the request starts an ordinary helper
        // that carries nothing.
        return runOrdinary(hooks);
    case Mode::ordinary:
        break;
    }
    return runOrdinary(hooks);
}

} // namespace tarvikvx
