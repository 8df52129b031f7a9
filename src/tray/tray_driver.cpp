/*
 * Builds and runs the menu. Run hands the kit a ready action that builds the items and starts
 * BoundedTasks, each holding the Menu alive: a refresh task when there is a status provider, one
 * click task for the action items, and one per checkbox with a setter. When the kit's loop ends,
 * stop() marks the Menu stopped and finishes each task with a grace period. It reports true only
 * if every task was joined and no build is still running. The free helpers turn snapshots into
 * item titles and states.
 */
#include "tray/tray_driver.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <vector>

#include "tray/bounded_task.hpp"

#include "core/site.hpp"
#include "platform/task.hpp"
#include "smartlog/logger.hpp"
#include "tray/icons.hpp"

namespace tarvikvx::tray {

namespace {

constexpr const char* kTooltip = "Tarvi KVX Helper";

// A null exception stands for a throw of something not derived from std::exception.
void logFailure(const char* what, const std::exception* e)
{
    smartlog::logger().Warning("ui", "Menü işlemi başarısız oldu",
                               std::string(what) + ": " + (e ? e->what() : "unknown exception"));
}

// Runs a piece of menu work; whatever it throws is logged so that no task ends the process.
template <typename F> void guarded(const char* what, F&& f)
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
    return [](std::chrono::milliseconds period, std::stop_token stop) { return platform::sleepFor(period, stop); };
}

// The items that change or are clicked; the checkboxes belong to their own click tasks.
struct MenuItems {
    ItemId status = -1;
    ItemId cert = -1;
    ItemId webApp = -1;
    ItemId settings = -1;
    ItemId update = -1;
    ItemId quit = -1;
};

// Shared by the driver and by every task it starts; because tasks reach it through
// shared_from_this, it must be owned by a shared_ptr, as the driver's make_shared does.
class TrayDriver::Menu final : public std::enable_shared_from_this<Menu> {
public:
    Menu(std::shared_ptr<Kit> kit, TrayCallbacks callbacks, PeriodicWait wait)
        : kit_(std::move(kit)), cb_(std::move(callbacks)), wait_(wait ? std::move(wait) : stoppableWait())
    {}

    Kit& kit() { return *kit_; }

    // The kit's ready action, on the kit's task: builds the menu and starts its tasks. The status
    // snapshot it takes first may block in a driver; a menu that stopped meanwhile is not built.
    void ready()
    {
        {
            const std::lock_guard lock(tasksMu_);
            // If stop() has already run, nothing is built and no task is started.
            if (stopped_)
                return;
            building_ = true;
        }
        guarded("onReady", [&] { build(); });
        const std::lock_guard lock(tasksMu_);
        building_ = false;
    }

    bool stop()
    {
        std::vector<BoundedTask> tasks;
        {
            const std::lock_guard lock(tasksMu_);
            stopped_ = true;
            // Taking the list out under the lock lets finish() wait without holding tasksMu_, so
            // the ready action, which needs that lock to clear building_, is not held up for the
            // grace period.
            tasks.swap(tasks_);
        }
        bool joined = true;
        // finish() comes first so it runs on every task, even after an earlier one was left
        // behind; each task gets its own one-second default, so n stuck tasks take about n
        // seconds.
        for (BoundedTask& t : tasks)
            joined = t.finish() && joined;
        const std::lock_guard lock(tasksMu_);
        // A build still running means the ready action is still inside a callback or the kit, and
        // it was not joined.
        return joined && !building_;
    }

private:
    // A task holds the menu, never the other way round once it is stopped; none starts after stop.
    void startTask(std::function<void(Menu&, std::stop_token)> body)
    {
        const std::lock_guard lock(tasksMu_);
        if (stopped_)
            return;
        // The task holds a shared_ptr to the Menu, so a detached task keeps the Menu and its kit
        // alive; stop() drops the Menu's tasks, which ends the cycle.
        tasks_.emplace_back([self = shared_from_this(), body = std::move(body)](std::stop_token stop) {
            body(*self, std::move(stop));
        });
    }

    void build()
    {
        // Until a snapshot succeeds, the line reads "preparing" at level 2, which PickIconForState
        // maps to the error image.
        ui::StatusSummary summary{"● Hazırlanıyor...", 2};
        // A failing snapshot leaves the "preparing" line; the menu, and its Quit, must still be built.
        if (cb_.Status)
            guarded("status", [&] { summary = ui::SummarizeStatus(cb_.Status->Snapshot()); });
        kit_->setIcon(PickIconForState(summary.Level), false);
        kit_->setTooltip(kTooltip);
        buildMenu(summary);
        if (cb_.Status)
            startTask([](Menu& m, std::stop_token stop) { m.refreshMenu(std::move(stop)); });
        startTask([](Menu& m, std::stop_token stop) { m.handleClicks(std::move(stop)); });
    }

    void buildMenu(const ui::StatusSummary& summary)
    {
        Kit& kit = *kit_;
        items_.status = kit.addItem(summary.Text, "Servis durumu");
        kit.disable(items_.status);
        items_.cert = kit.addItem("Sertifika uyarısı", "Sertifika yenileme rehberini aç");
        kit.hide(items_.cert);
        kit.addSeparator();
        items_.webApp = kit.addItem(site().openSiteMenuText(), "Web sitesini aç");
        items_.settings = kit.addItem("Ayarlar (giriş gerekir)", site().settingsTooltip());
        items_.update = kit.addItem("Güncellemeleri denetle", "Yeni sürüm kontrolü");
        if (!cb_.Updates)
            kit.hide(items_.update);
        addToggleItem("Anonim kullanım istatistiği gönder",
                      "Günde bir kez kişisel bilgi içermeyen kullanım özeti gönderir", cb_.TelemetryEnabled,
                      cb_.OnSetTelemetry);
        addToggleItem("Sağ tık menüsünü göster",
                      "KVX dosyalarında TARVIKVX ile aç, imzala, imzayı doğrula ve Birlikte aç seçenekleri",
                      cb_.ShellMenuEnabled, cb_.OnSetShellMenu);
        kit.addSeparator();
        items_.quit = kit.addItem("Çıkış", "Helper'ı kapat");
    }

    void addToggleItem(const std::string& title, const std::string& tooltip, const std::function<bool()>& query,
                       std::function<void(bool)> setter)
    {
        bool checked = false;
        if (query)
            guarded("checkbox query", [&] { checked = query(); });
        const ItemId item = kit_->addCheckboxItem(title, tooltip, checked);
        // A checkbox without a setter is hidden and gets no click task.
        if (!setter) {
            kit_->hide(item);
            return;
        }
        startTask([item, setter = std::move(setter)](Menu& m, std::stop_token stop) {
            const std::array<ItemId, 1> mine{item};
            // Each checkbox waits only for its own id, so its clicks never compete with the action
            // items; the loop ends when waitClick returns nullopt.
            while (m.kit_->waitClick(mine, stop))
                guarded("checkbox", [&] { toggleCheckbox(*m.kit_, item, setter); });
        });
    }

    void refreshMenu(std::stop_token stop)
    {
        // The first refresh comes after one period has passed; the state before then comes from
        // build().
        while (wait_(kRefreshPeriod, stop))
            guarded("refresh", [&] { refreshOnce(); });
    }

    void refreshOnce()
    {
        const ui::Status status = cb_.Status->Snapshot();
        const ui::StatusSummary summary = ui::SummarizeStatus(status);
        kit_->setTitle(items_.status, summary.Text);
        // The last title is passed back in so that an unchanged certificate warning causes no kit
        // calls on each refresh.
        lastCertTitle_ = applyCertMenu(*kit_, items_.cert, status.CertDaysLeft, lastCertTitle_);
        kit_->setIcon(PickIconForState(summary.Level), false);
        if (cb_.Updates)
            applyUpdateMenu(*kit_, items_.update, cb_.Updates->UpdateSnapshot());
    }

    void handleClicks(std::stop_token stop)
    {
        const std::array<ItemId, 5> items{items_.webApp, items_.settings, items_.cert, items_.update, items_.quit};
        for (;;) {
            const std::optional<ItemId> clicked = kit_->waitClick(items, stop);
            if (!clicked)
                return;
            // After OnQuit the kit's loop is told to end, which makes Run() stop every task, this
            // one included.
            if (*clicked == items_.quit) {
                call(cb_.OnQuit);
                kit_->quit();
                return;
            }
            if (*clicked == items_.webApp)
                call(cb_.OnOpenWebApp);
            else if (*clicked == items_.settings)
                call(cb_.OnOpenSettings);
            else if (*clicked == items_.cert)
                call(cb_.OnOpenCertGuide);
            else if (*clicked == items_.update)
                guarded("update", [&] { handleUpdateClick(); });
        }
    }

    void handleUpdateClick()
    {
        // Only the state "ready" installs; any other state, and having no provider, runs a check
        // instead.
        if (cb_.Updates && cb_.Updates->UpdateSnapshot().State == "ready")
            call(cb_.OnInstallUpdate);
        else
            call(cb_.OnCheckUpdates);
    }

    const std::shared_ptr<Kit> kit_;
    const TrayCallbacks cb_;
    const PeriodicWait wait_;
    // Written by the build task before it starts the tasks that read them.
    MenuItems items_;
    std::string lastCertTitle_; // the refresh task's own

    std::mutex tasksMu_;
    bool stopped_ = false;
    bool building_ = false; // the ready action runs (once stopped, it can only end)
    std::vector<BoundedTask> tasks_;
};

TrayDriver::TrayDriver(std::shared_ptr<Kit> kit, TrayCallbacks callbacks, PeriodicWait wait)
    : menu_(std::make_shared<Menu>(std::move(kit), std::move(callbacks), std::move(wait)))
{}

TrayDriver::~TrayDriver() { stop(); }

bool TrayDriver::Run()
{
    menu_->kit().run([menu = menu_] { menu->ready(); }, [] {});
    // Reached once the kit's loop returns; the result tells whether every task ended within its
    // grace period.
    return stop();
}

bool TrayDriver::stop() { return menu_->stop(); }

bool Run(std::shared_ptr<Kit> kit, TrayCallbacks callbacks)
{
    TrayDriver driver(std::move(kit), std::move(callbacks));
    return driver.Run();
}

void toggleCheckbox(Kit& kit, ItemId item, const std::function<void(bool)>& setter)
{
    // Reads the kit's current state and flips it: a box shown unchecked becomes checked, and the
    // setter then receives true.
    const bool now = !kit.isChecked(item);
    if (now)
        kit.check(item);
    else
        kit.uncheck(item);
    // The setter runs after the kit already shows the new state; an exception it throws is logged
    // and leaves the box flipped.
    call([&] { setter(now); });
}

std::string applyCertMenu(Kit& kit, ItemId item, std::optional<int> daysLeft, const std::string& lastTitle)
{
    std::string title = ui::CertWarningTitle(daysLeft);
    if (title == lastTitle)
        return title;
    // An empty title means there is no warning, so the item is hidden; the title is still returned
    // so that the next call compares against it.
    if (title.empty()) {
        kit.hide(item);
    } else {
        kit.setTitle(item, title);
        kit.show(item);
    }
    return title;
}

std::string updateItemTitle(const ui::UpdateStatus& update)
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
    return "Güncellemeleri denetle";
}

bool updateItemEnabled(const ui::UpdateStatus& update)
{
    // Only the three in-progress states disable the item; unknown states leave it clickable.
    return update.State != "checking" && update.State != "downloading" && update.State != "installing";
}

void applyUpdateMenu(Kit& kit, ItemId item, const ui::UpdateStatus& update)
{
    kit.setTitle(item, updateItemTitle(update));
    if (updateItemEnabled(update))
        kit.enable(item);
    else
        kit.disable(item);
}

void call(const std::function<void()>& action)
{
    // Empty actions are skipped, so an unset callback makes a click do nothing.
    if (action)
        guarded("action", action);
}

} // namespace tarvikvx::tray
