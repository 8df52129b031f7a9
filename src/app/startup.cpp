/*
 * Picks the process mode from the arguments and runs it. It also holds the process-wide shutdown
 * operation and updater in SharedRef slots, which stay empty until something publishes into them.
 * shutdownHook does nothing before publishShutdownHook has run. After that it runs the
 * ShutdownOnce, so the server is stopped at most once however many callers race. exitProcess
 * flushes the streams and ends the process with _Exit, skipping static destructors.
 */
#include "app/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/helper_app.hpp"
#include "handoff/local_import.hpp"
#include "handoff/shell.hpp"
#include "platform/http/client.hpp"
#include "platform/shared_ref.hpp"
#include "smartlog/logger.hpp"
#include "ui/desktop.hpp"
#include "update/apply.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Leak checking is turned on for AddressSanitizer builds, detected either by the GCC macro or by
// the Clang feature test.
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
    // The update mode is tested first, and any arguments after the job path are ignored.
    if (args.size() >= 2 && args[0] == "--apply-update") {
        choice.mode = Mode::applyUpdate;
        choice.jobPath = args[1];
        return choice;
    }
    // A shell request with an unknown intent or the wrong number of arguments falls through to an
    // ordinary start.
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
    // The lambda holds its own shared pointer to the server, which keeps the server alive as long
    // as the operation exists.
    return std::make_shared<ShutdownOnce>([server = std::move(server), deadline] {
        smartlog::logger().Info("startup", "Kapanış başlatıldı");
        // Outgoing transfers (a usage report, an update download, a file hand-off) end now rather
        // than at their own time limits, which may lie far beyond the shutdown deadline.
        platform::http::stopAllTransfers();
        // With a null server the operation still stops the transfers and writes both log lines.
        if (server) {
            const platform::Status s = server->shutdown(deadline);
            if (!s)
                smartlog::logger().Warning("http", "Bağlantılar tamamlanamadan kapatıldı", s.error().text());
        }
        smartlog::logger().Info("startup", "Durduruldu");
    });
}

namespace {
platform::SharedRef<ShutdownOnce>& shutdownRef()
{
    static platform::SharedRef<ShutdownOnce> ref;
    return ref;
}
} // namespace

void publishShutdownHook(std::shared_ptr<ShutdownOnce> op) { shutdownRef().store(std::move(op)); }

bool shutdownHook()
{
    // load returns a shared pointer held locally, so the operation stays alive while it runs even
    // if the slot is replaced.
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
platform::SharedRef<update::Updater>& helperUpdaterRef()
{
    static platform::SharedRef<update::Updater> ref;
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
    case Mode::shell: {
        // Nothing here may write the log: the process becomes the helper only when no helper answers.
        handoff::ShellOutcome outcome = handoff::takeShellRequest(args, handoff::defaultShellOps());
        // When the hand-off is done, this process has nothing left to do. Otherwise it becomes the
        // helper and carries the pending file into HelperApp.
        if (outcome.done)
            return 0;
        return HelperApp(hooks, std::move(outcome.pending)).run();
    }
    case Mode::ordinary:
        break;
    }
    return HelperApp(hooks).run();
}

} // namespace tarvikvx
