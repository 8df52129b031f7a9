#include "app/startup.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/helper_app.hpp"
#include "smartlog/logger.hpp"
#include "update/apply.hpp"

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
std::atomic<std::shared_ptr<update::Updater>>& helperUpdaterRef()
{
    static std::atomic<std::shared_ptr<update::Updater>> ref;
    return ref;
}
} // namespace

void publishHelperUpdater(std::shared_ptr<update::Updater> updater) { helperUpdaterRef().store(std::move(updater)); }

std::shared_ptr<update::Updater> HelperUpdater() { return helperUpdaterRef().load(); }

int runHelper(std::span<const std::string> args, const StartupHooks& hooks)
{
    const ModeChoice choice = chooseMode(args);
    switch (choice.mode) {
    case Mode::applyUpdate:
        return update::runApplyUpdate(choice.jobPath);
    case Mode::shell:
        // The hand-off to a running helper is not built yet: the request starts an ordinary helper
        // that carries nothing.
        return HelperApp(hooks).run();
    case Mode::ordinary:
        break;
    }
    return HelperApp(hooks).run();
}

} // namespace tarvikvx
