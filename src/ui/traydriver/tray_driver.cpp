/*
 * Drives the tray menu over a Kit. Run starts the kit's loop, whose ready callback builds the menu
 * and then starts background tasks for the periodic status refresh, the main-item clicks and each
 * checkbox. Tasks are BoundedTask objects held in a mutex-guarded list, and stop swaps that list
 * out and finishes each one. Every callback and piece of menu work runs through guarded, which
 * logs what it throws instead of letting it escape a thread. The free helpers derive item titles
 * and states from status records, so the refresh task only applies them.
 */
#include "ui/traydriver/tray_driver.hpp"

#include <array>
#include <condition_variable>
#include <exception>

#include "core/site.hpp"
#include "smartlog/logger.hpp"
#include "ui/icons.hpp"

namespace tarvikvx::ui::traydriver {

namespace {

constexpr const char* kTooltip = "Tarvi KVX Helper";

// A null exception pointer marks a throw of something that is not a std::exception.
void logFailure(const char* what, const std::exception* e)
{
    smartlog::logger().Warning("ui", "Menü işlemi başarısız oldu",
                               std::string(what) + ": " + (e ? e->what() : "unknown exception"));
}

// Runs a piece of menu work; whatever it throws is logged so that no task ends the process.
template <typename F>
void guarded(const char* what, F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        logFailure(what, &e);
    } catch (...) {
        logFailure(what, nullptr);
    }
}

} // namespace

PeriodicWait stoppableWait()
{
    return [](std::chrono::milliseconds period, std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The condition variable is local and never notified, so wait_for ends only on stop or
        // timeout. Its predicate is always false, so it returns false in both cases, and the stop
        // check tells them apart: true after a full period, false once stop was requested.
        return !cv.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
    };
}

// An empty wait falls back to stoppableWait, so wait_ is always callable in refreshMenu.
TrayDriver::TrayDriver(std::shared_ptr<Kit> kit, TrayCallbacks callbacks, PeriodicWait wait)
    : kit_(std::move(kit)), cb_(std::move(callbacks)), wait_(wait ? std::move(wait) : stoppableWait())
{
}

TrayDriver::~TrayDriver() { stop(); }

void TrayDriver::Run()
{
    // Nothing runs in the kit's second callback; the tasks started by onReady are finished by stop
    // once run returns.
    kit_->run([this] { guarded("onReady", [&] { onReady(); }); }, [] {});
    stop();
}

void TrayDriver::stop()
{
    // The list is swapped out under the lock and finished outside it, so finish never runs while
    // tasksMu_ is held. A second call finds the list empty, so the destructor's call after Run
    // does nothing more.
    std::vector<BoundedTask> tasks;
    {
        const std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
    }
    for (BoundedTask& t : tasks)
        t.finish();
}

void TrayDriver::startTask(std::function<void(std::stop_token)> body)
{
    const std::lock_guard lock(tasksMu_);
    tasks_.emplace_back(std::move(body));
}

void TrayDriver::onReady()
{
    // Level 2 shows the error icon until a snapshot succeeds.
    StatusSummary summary{"● Hazırlanıyor...", 2};
    // A failing snapshot leaves the "preparing" line; the menu, and its Quit, must still be built.
    if (cb_.Status)
        guarded("status", [&] { summary = SummarizeStatus(cb_.Status->Snapshot()); });
    kit_->setIcon(PickIconForState(summary.Level), false);
    kit_->setTooltip(kTooltip);
    buildMenu(summary);
    // Tasks start only after buildMenu, because handleClicks and refreshOnce read the item ids
    // that buildMenu stores in menu_.
    if (cb_.Status)
        startTask([this](std::stop_token stop) { refreshMenu(std::move(stop)); });
    startTask([this](std::stop_token stop) { handleClicks(std::move(stop)); });
}

void TrayDriver::buildMenu(const StatusSummary& summary)
{
    Kit& kit = *kit_;
    // The status line is disabled: it shows text but cannot be clicked.
    menu_.status = kit.addItem(summary.Text, "Servis durumu");
    kit.disable(menu_.status);
    menu_.cert = kit.addItem("Sertifika uyarısı", "Sertifika yenileme rehberini aç");
    // The certificate item starts hidden. lastCertTitle_ starts empty, so it stays hidden until
    // applyCertMenu first gets a non-empty title.
    kit.hide(menu_.cert);
    kit.addSeparator();
    menu_.webApp = kit.addItem(site().openSiteMenuText(), "Web sitesini aç");
    menu_.settings = kit.addItem("Ayarlar (giriş gerekir)", site().settingsTooltip());
    menu_.update = kit.addItem("Güncellemeleri denetle", "Yeni sürüm kontrolü");
    // Without an update provider the item is hidden but stays in handleClicks' item list.
    if (!cb_.Updates)
        kit.hide(menu_.update);
    addToggleItem("Anonim kullanım istatistiği gönder", "Günde bir kez kişisel bilgi içermeyen kullanım özeti gönderir",
                  cb_.TelemetryEnabled, cb_.OnSetTelemetry);
    addToggleItem("Sağ tık menüsünü göster",
                  "KVX dosyalarında TARVIKVX ile aç, imzala, imzayı doğrula ve Birlikte aç seçenekleri",
                  cb_.ShellMenuEnabled, cb_.OnSetShellMenu);
    kit.addSeparator();
    menu_.quit = kit.addItem("Çıkış", "Helper'ı kapat");
}

void TrayDriver::addToggleItem(const std::string& title, const std::string& tooltip,
                               const std::function<bool()>& query, std::function<void(bool)> setter)
{
    bool checked = false;
    if (query)
        guarded("checkbox query", [&] { checked = query(); });
    // Each checkbox gets its own click task that waits only on that item, so its id never enters
    // menu_.
    const ItemId item = kit_->addCheckboxItem(title, tooltip, checked);
    // A checkbox without a setter stays in the menu hidden and gets no task.
    if (!setter) {
        kit_->hide(item);
        return;
    }
    startTask([this, item, setter = std::move(setter)](std::stop_token stop) {
        const std::array<ItemId, 1> mine{item};
        while (kit_->waitClick(mine, stop))
            guarded("checkbox", [&] { toggleCheckbox(*kit_, item, setter); });
    });
}

void TrayDriver::refreshMenu(std::stop_token stop)
{
    // The first refresh comes one period (3 s) after onReady, and the loop ends as soon as wait_
    // reports a stop.
    while (wait_(kRefreshPeriod, stop))
        guarded("refresh", [&] { refreshOnce(); });
}

void TrayDriver::refreshOnce()
{
    const Status status = cb_.Status->Snapshot();
    const StatusSummary summary = SummarizeStatus(status);
    kit_->setTitle(menu_.status, summary.Text);
    // lastCertTitle_ is touched only here, on the refresh task, so it takes no lock.
    lastCertTitle_ = applyCertMenu(*kit_, menu_.cert, status.CertDaysLeft, lastCertTitle_);
    kit_->setIcon(PickIconForState(summary.Level), false);
    if (cb_.Updates)
        applyUpdateMenu(*kit_, menu_.update, cb_.Updates->UpdateSnapshot());
}

void TrayDriver::handleClicks(std::stop_token stop)
{
    // The array is built once because menu_ ids do not change after buildMenu.
    const std::array<ItemId, 5> items{menu_.webApp, menu_.settings, menu_.cert, menu_.update, menu_.quit};
    for (;;) {
        const std::optional<ItemId> clicked = kit_->waitClick(items, stop);
        // An empty result from waitClick ends the task.
        if (!clicked)
            return;
        // Quit runs OnQuit before quitting the kit, then returns so this task ends without waiting
        // for stop.
        if (*clicked == menu_.quit) {
            call(cb_.OnQuit);
            kit_->quit();
            return;
        }
        if (*clicked == menu_.webApp)
            call(cb_.OnOpenWebApp);
        else if (*clicked == menu_.settings)
            call(cb_.OnOpenSettings);
        else if (*clicked == menu_.cert)
            call(cb_.OnOpenCertGuide);
        else if (*clicked == menu_.update)
            guarded("update", [&] { handleUpdateClick(); });
    }
}

void TrayDriver::handleUpdateClick()
{
    // Only the "ready" state installs. Any other state, or a missing update provider, starts a new
    // check instead.
    if (cb_.Updates && cb_.Updates->UpdateSnapshot().State == "ready")
        call(cb_.OnInstallUpdate);
    else
        call(cb_.OnCheckUpdates);
}

void Run(std::shared_ptr<Kit> kit, TrayCallbacks callbacks)
{
    TrayDriver driver(std::move(kit), std::move(callbacks));
    driver.Run();
}

void toggleCheckbox(Kit& kit, ItemId item, const std::function<void(bool)>& setter)
{
    // The new state is the inverse of the kit's current mark, and the mark changes before the
    // setter runs. If the setter throws, call logs it and the mark stays flipped.
    const bool now = !kit.isChecked(item);
    if (now)
        kit.check(item);
    else
        kit.uncheck(item);
    call([&] { setter(now); });
}

std::string applyCertMenu(Kit& kit, ItemId item, std::optional<int> daysLeft, const std::string& lastTitle)
{
    std::string title = CertWarningTitle(daysLeft);
    // An unchanged title touches nothing: 5 days left on two refreshes sets the title and shows
    // the item only once.
    if (title == lastTitle)
        return title;
    if (title.empty()) {
        kit.hide(item);
    } else {
        kit.setTitle(item, title);
        kit.show(item);
    }
    return title;
}

std::string updateItemTitle(const UpdateStatus& update)
{
    const std::string& state = update.State;
    if (state == "checking")
        return "Güncelleme denetleniyor...";
    if (state == "downloading")
        return "Sürüm " + update.LatestVersion + " indiriliyor...";
    if (state == "installing")
        return "Güncelleme kuruluyor...";
    if (state == "ready")
        return "Sürüm " + update.LatestVersion + " hazır: kur";
    if (state == "error")
        return "Güncelleme hatası: tekrar dene";
    // Unknown states, including an empty one, fall back to the plain check command.
    return "Güncellemeleri denetle";
}

bool updateItemEnabled(const UpdateStatus& update)
{
    // The item is disabled only while a check, download or install is in progress, so it cannot be
    // clicked to start another during one.
    return update.State != "checking" && update.State != "downloading" && update.State != "installing";
}

void applyUpdateMenu(Kit& kit, ItemId item, const UpdateStatus& update)
{
    kit.setTitle(item, updateItemTitle(update));
    if (updateItemEnabled(update))
        kit.enable(item);
    else
        kit.disable(item);
}

void call(const std::function<void()>& action)
{
    // Empty actions are skipped, so any callback may be absent.
    if (action)
        guarded("action", action);
}

} // namespace tarvikvx::ui::traydriver
