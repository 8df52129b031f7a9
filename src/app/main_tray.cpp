/*
 * Wires the menu-bar menu to the rest of the helper and runs it on the calling thread. runUI
 * starts a signal task that first asks the QuitSwitch to end the menu loop and then runs the
 * shutdown operation, starts the greeting on its own thread, and builds the menu from
 * makeTrayCallbacks. The kit is attached to the QuitSwitch only while the menu runs. Update
 * commands picked in the menu run on CommandTasks threads, and the usage-report and file-manager
 * switches read the shared preferences through HelperPrefs at each call.
 */
#include "app/main_tray.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "app/signal_task.hpp"
#include "core/prefs.hpp"
#include "core/site.hpp"
#include "core/state_files.hpp"
#include "platform/task.hpp"
#include "smartlog/logger.hpp"
#include "telemetry/telemetry.hpp"
#include "tray/kit_choice.hpp"
#include "tray/tray_driver.hpp"
#include "ui/desktop.hpp"

namespace tarvikvx {
namespace {

// How long after start the greeting (first-run notice or "aktif") comes.
constexpr std::chrono::milliseconds kGreetingDelay{500};

// ---- update commands ----------------------------------------------------------------------------

// The tasks that run the updater's commands, so the click task never waits for a download. Finished
// tasks are collected on the next start; the rest are joined when the menu ends.
class CommandTasks {
public:
    // Clearing the list destroys each jthread, which joins it, so the destructor waits for every
    // update command still running.
    ~CommandTasks()
    {
        const std::lock_guard lock(mu_);
        tasks_.clear();
    }

    void spawn(std::function<void()> command)
    {
        const std::lock_guard lock(mu_);
        // Finished tasks are dropped before a new one is added; their join returns almost at once,
        // since setting done is the task's last step.
        tasks_.remove_if([](const Task& t) { return t.done->load(); });
        // The flag is shared so the task can mark itself finished while the list still owns its
        // thread.
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back({done, std::jthread([command = std::move(command), done] {
                              tray::call(command);
                              done->store(true);
                          })});
    }

private:
    struct Task {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex mu_;
    std::list<Task> tasks_;
};

} // namespace

// The kit is copied under the lock and quit runs outside it, so a kit's quit never runs with mu_
// held. pending_ stays set, so a loop attached later still ends.
void QuitSwitch::request()
{
    std::shared_ptr<tray::Kit> kit;
    {
        const std::lock_guard lock(mu_);
        pending_ = true;
        kit = kit_;
    }
    if (kit)
        kit->quit();
}

// Example: a signal calls request() before runUI attaches the kit; pending_ is true, so
// attach(kit) calls quit right away and the loop ends at once. attach(nullptr) after the loop
// clears pending_.
void QuitSwitch::attach(std::shared_ptr<tray::Kit> kit)
{
    bool pending = false;
    {
        const std::lock_guard lock(mu_);
        kit_ = kit;
        pending = pending_;
        if (!kit)
            pending_ = false; // the loop is over; a later one begins afresh
    }
    if (kit && pending)
        kit->quit();
}

tray::TrayCallbacks makeTrayCallbacks(const Config&, std::shared_ptr<ui::StatusProvider> status,
                                      std::function<void()> shutdown, const MenuHooks& hooks,
                                      std::function<void(std::function<void()>)> spawn)
{
    tray::TrayCallbacks cb;
    // Each page item opens its URL through the hooks' runner; a failed opener only logs a warning.
    const auto open = [runner = hooks.runner](std::string_view url) {
        return ui::openWith(runner, ui::hostDesktop(), url);
    };
    cb.OnOpenWebApp = [open] {
        const std::string url = site().rootURL();
        smartlog::logger().Info("ui", "Web sitesi açılıyor", "url=" + url);
        if (const platform::Status s = open(url); !s)
            smartlog::logger().Warning("ui", "Tarayıcı açılamadı", s.error().text());
    };
    cb.OnOpenSettings = [open] {
        const std::string url = site().settingsPageURL();
        smartlog::logger().Info("ui", "Ayarlar açılıyor", "url=" + url);
        if (const platform::Status s = open(url); !s)
            smartlog::logger().Warning("ui", "Ayarlar sayfası açılamadı", s.error().text());
    };
    cb.OnQuit = [shutdown = std::move(shutdown)] {
        smartlog::logger().Info("ui", "Tray menüsünden çıkış istendi");
        if (shutdown)
            shutdown();
    };
    cb.OnOpenCertGuide = [open] {
        if (const platform::Status s = open(site().certRenewalGuideURL()); !s)
            smartlog::logger().Warning("ui", "Sertifika yenileme rehberi açılamadı", s.error().text());
    };
    cb.Status = std::move(status);

    // The updater as it exists now; without one the update item stays hidden and does nothing.
    if (hooks.updater) {
        // The updater is read once, when the menu is built; one that appears later does not add
        // the update items to this menu.
        if (std::shared_ptr<ui::UpdateStatusProvider> updater = hooks.updater()) {
            cb.Updates = std::move(updater);
            if (hooks.checkUpdates)
                cb.OnCheckUpdates = [spawn, run = hooks.checkUpdates] { spawn(run); };
            if (hooks.installUpdate)
                cb.OnInstallUpdate = [spawn, run = hooks.installUpdate] { spawn(run); };
        }
    }

    // Read at each call. With no preference store the report counts as on; with TelemetryOff set
    // it is off.
    cb.TelemetryEnabled = [] {
        const std::shared_ptr<prefsStore> prefs = HelperPrefs();
        return !(prefs && prefs->get().TelemetryOff);
    };
    cb.OnSetTelemetry = setTelemetryEnabled;
    cb.ShellMenuEnabled = [] {
        const std::shared_ptr<prefsStore> prefs = HelperPrefs();
        return !(prefs && prefs->get().ShellMenuOff);
    };
    cb.OnSetShellMenu = hooks.setShellMenuEnabled;
    return cb;
}

bool runUI(const Config& config, std::shared_ptr<ReaderStatusSource> readers, std::function<void()> shutdown,
           const MenuHooks& hooks)
{
    // Without a shared switch a private one is used, which only this function's signal task can
    // trigger.
    const std::shared_ptr<QuitSwitch> quit = hooks.quit ? hooks.quit : std::make_shared<QuitSwitch>();
    // The menu is told to stop first, so that its own wind-down (a task left in a driver call gets a
    // second) runs within the server's shutdown deadline instead of after it.
    SignalTask signals([shutdown, quit] {
        quit->request();
        if (shutdown)
            shutdown();
    });
    if (!signals.start())
        smartlog::logger().Warning("startup", "Sinyal görevi başlatılamadı", "pipe failed");

    // The stop token lets request_stop below cut the half-second wait short; the jthread joins
    // when runUI returns.
    std::jthread greeting([config, runner = hooks.runner, notify = hooks.notify](std::stop_token stop) {
        runStartupHelpers(config, runner, notify, std::move(stop));
    });
    // The self-removal watch starts here once it exists.

    const std::shared_ptr<tray::Kit> kit = hooks.kit ? hooks.kit() : tray::makeDesktopKit();
    // Declared before the menu so it outlives the TrayDriver whose spawn callback holds it by
    // reference; on leaving runUI it waits for update commands still running.
    CommandTasks commands;
    bool settled = false;
    {
        tray::TrayDriver menu(
            kit,
            makeTrayCallbacks(config, std::make_shared<uiStatusAdapter>(std::move(readers), config.Port, hooks.updater),
                              shutdown, hooks, [&commands](std::function<void()> c) { commands.spawn(std::move(c)); }));
        // Attaching only while the menu exists keeps a request from reaching a kit outside its
        // loop; an earlier request ends this loop at once.
        quit->attach(kit);
        settled = menu.Run();
        quit->attach(nullptr);
    }
    greeting.request_stop();
    return settled;
}

void runStartupHelpers(const Config&, const platform::process::ProcessRunner& runner, const ui::Notifier& notifier,
                       std::stop_token stop)
{
    // An empty notifier falls back to the desktop's ui::Notify.
    const ui::Notifier notify = notifier ? notifier : ui::Notifier(ui::Notify);
    if (!platform::sleepFor(kGreetingDelay, stop))
        return;
    smartlog::SmartLogger& log = smartlog::logger();
    // On a first run a failed notification is logged and the settings page is still opened.
    if (IsFirstRun()) {
        const std::string url = site().settingsPageURL();
        log.Info("startup", "İlk açılış algılandı, ayarlar sayfası açılıyor", "url=" + url);
        if (const platform::Status s = notify("Tarvi KVX Helper kuruldu",
                                              "Tarayıcıda ayarlar sayfası açılıyor. Kart sürücülerini kontrol et.");
            !s)
            log.Warning("ui", "Toast bildirimi gönderilemedi", s.error().text());
        if (const platform::Status s = ui::openWith(runner, ui::hostDesktop(), url); !s)
            log.Warning("ui", "İlk açılışta tarayıcı açılamadı", s.error().text());
    } else if (const platform::Status s =
                   notify("Tarvi KVX Helper aktif", "Saat yanındaki ikon üzerinden ayarlara ulaşabilirsin.");
               !s) {
        log.Warning("ui", "Toast bildirimi gönderilemedi", s.error().text());
    }
    // Reached after either greeting, but not when the wait was stopped.
    showTelemetryNotice(notify);
}

// Without a preference store nothing is stored, yet turning the report off still clears the
// counters and the change is logged.
void setTelemetryEnabled(bool enabled)
{
    if (const std::shared_ptr<prefsStore> prefs = HelperPrefs())
        prefs->update([&](userPrefs& p) { p.TelemetryOff = !enabled; });
    if (!enabled) {
        if (const std::shared_ptr<Telemetry> t = HelperTelemetry())
            t->clearCounts();
    }
    smartlog::logger().Info("ui", "Anonim kullanım istatistiği ayarı değişti",
                            std::string("enabled=") + (enabled ? "true" : "false"));
}

} // namespace tarvikvx
