/*
 * Runs TrayDriver over a RecordingKit with fake status and updater providers and a ManualTicker as
 * its refresh clock. RunningMenu starts Run on its own thread, waits until the kit reports the
 * menu built, and on destruction asks the kit to quit and joins. Each tick() lets exactly one
 * refresh pass run, so the tests can check the menu between passes. Rows are addressed by their
 * Row position. Other tests drive the pure helpers applyCertMenu and applyUpdateMenu directly on a
 * MemoryKit. The rest cover click routing, lost clicks while an action runs, quitting and throwing
 * callbacks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/site.hpp"
#include "tray/icons.hpp"
#include "tray/recording_kit.hpp"
#include "tray/tray_driver.hpp"
#include "tray_test_support.hpp"

namespace tarvikvx::tray {
namespace {

using ui::CertWarningTitle;
using ui::Status;

using testing::FakeStatus;
using testing::FakeUpdates;
using testing::ManualTicker;
using testing::readyStatus;

// Rows of the menu, as ItemIds (separators count as rows).
enum Row : ItemId { kStatus = 0, kCert, kSep1, kWebApp, kSettings, kUpdate, kTelemetry, kShellMenu, kSep2, kQuit };

// Copies the image view into a vector so it can be compared with the kit's recorded icon bytes.
std::vector<unsigned char> bytes(ImageBytes b) { return {b.begin(), b.end()}; }

// Counts the calls of one callback and can hold them at a gate.
struct Calls {
    // Atomic because the callback runs on the driver's threads while the test reads the count.
    std::atomic<int> count{0};
    std::function<void()> fn()
    {
        // Captures this, so a Calls object must outlive the menu. Each test declares its Calls
        // before its RunningMenu so that it is destroyed after it.
        return [this] { ++count; };
    }
};

// A menu running over a recording kit on a thread of its own, as the main thread runs it.
class RunningMenu {
public:
    // The members are declared so that kit, ticker, driver and ended all exist before the loop
    // thread starts and are still alive when the destructor joins it.
    RunningMenu(TrayCallbacks cb, bool waitReady = true) : kit(std::make_shared<RecordingKit>())
    {
        // The ticker's wait replaces the driver's refresh timer, so refreshes happen only on
        // tick().
        driver = std::make_unique<TrayDriver>(kit, std::move(cb), ticker.wait());
        loop = std::jthread([this] {
            driver->Run();
            ended = true;
        });
        // Waiting for ready ensures the menu rows exist before a test reads or clicks them.
        if (waitReady)
            EXPECT_TRUE(kit->waitUntilReady());
    }
    // Quit must come before join, because Run keeps going until the loop is ended and join would
    // otherwise block forever.
    ~RunningMenu()
    {
        kit->quit();
        loop.join();
    }

    std::shared_ptr<RecordingKit> kit;
    ManualTicker ticker;
    std::unique_ptr<TrayDriver> driver;
    std::atomic<bool> ended{false};
    std::jthread loop;
};

TEST(TrayMenu, BuildsEveryRowWithItsTitleTooltipAndInitialState)
{
    Calls any;
    TrayCallbacks cb;
    // Two ready readers give the green status title and the active icon checked at the end.
    cb.Status = std::make_shared<FakeStatus>(readyStatus(2));
    cb.Updates = std::make_shared<FakeUpdates>();
    // TelemetryEnabled returning true is why the telemetry checkbox row is expected checked;
    // ShellMenuEnabled returning false leaves the shell row unchecked.
    cb.TelemetryEnabled = [] { return true; };
    cb.OnSetTelemetry = [](bool) {};
    cb.ShellMenuEnabled = [] { return false; };
    cb.OnSetShellMenu = [](bool) {};
    RunningMenu menu(cb);

    struct Expected {
        ItemKind kind;
        std::string title, tooltip;
        bool enabled, visible, checked;
    };
    // The certificate row starts hidden and the status row disabled. Separators are rows too, so
    // there are ten entries.
    const std::vector<Expected> rows = {
        {ItemKind::item, "● 2 okuyucu hazır", "Servis durumu", false, true, false},
        {ItemKind::item, "Sertifika uyarısı", "Sertifika yenileme rehberini aç", true, false, false},
        {ItemKind::separator, "", "", true, true, false},
        {ItemKind::item, site().host() + "'u Aç", "Web sitesini aç", true, true, false},
        {ItemKind::item, "Ayarlar (giriş gerekir)", "Detaylı durum ve ayarlar (" + site().host() + " girişi gerekir)",
         true, true, false},
        {ItemKind::item, "Güncellemeleri denetle", "Yeni sürüm kontrolü", true, true, false},
        {ItemKind::checkbox, "Anonim kullanım istatistiği gönder",
         "Günde bir kez kişisel bilgi içermeyen kullanım özeti gönderir", true, true, true},
        {ItemKind::checkbox, "Sağ tık menüsünü göster",
         "KVX dosyalarında TARVIKVX ile aç, imzala, imzayı doğrula ve Birlikte aç seçenekleri", true, true, false},
        {ItemKind::separator, "", "", true, true, false},
        {ItemKind::item, "Çıkış", "Helper'ı kapat", true, true, false},
    };
    // Takes a snapshot copy of the rows so they cannot change during the comparisons.
    const std::vector<MenuItem> items = menu.kit->items();
    ASSERT_EQ(items.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row numbers in failure messages are 1-based.
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(items[i].kind, rows[i].kind);
        EXPECT_EQ(items[i].title, rows[i].title);
        EXPECT_EQ(items[i].tooltip, rows[i].tooltip);
        EXPECT_EQ(items[i].enabled, rows[i].enabled);
        EXPECT_EQ(items[i].visible, rows[i].visible);
        EXPECT_EQ(items[i].checked, rows[i].checked);
    }
    EXPECT_EQ(menu.kit->tooltip(), "Tarvi KVX Helper");
    EXPECT_EQ(menu.kit->icon(), bytes(TrayActivePNG()));
    EXPECT_FALSE(menu.kit->iconIsTemplate());
}

TEST(TrayMenu, WithoutProvidersOrSettersTheirItemsAreHiddenAndTheStatusIsPreparing)
{
    // With every callback absent, the status shows the preparing text and the error icon. The
    // update, telemetry and shell rows are hidden.
    RunningMenu menu(TrayCallbacks{});
    const std::vector<MenuItem> items = menu.kit->items();
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[kStatus].title, "● Hazırlanıyor...");
    EXPECT_FALSE(items[kStatus].enabled);
    EXPECT_EQ(menu.kit->icon(), bytes(TrayErrorPNG()));
    EXPECT_FALSE(items[kUpdate].visible);
    EXPECT_FALSE(items[kTelemetry].visible);
    EXPECT_FALSE(items[kTelemetry].checked);
    EXPECT_FALSE(items[kShellMenu].visible);
    EXPECT_FALSE(items[kShellMenu].checked);
    // Without a status provider there is nothing to refresh.
    EXPECT_TRUE(menu.ticker.periods().empty());
    // Absent callbacks: clicks are taken and do nothing.
    EXPECT_TRUE(menu.kit->clickWhenWaiting(kWebApp));
    // The update row is hidden, yet its click task still waits and takes the click.
    EXPECT_TRUE(menu.kit->clickWhenWaiting(kUpdate));
}

TEST(TrayMenu, StatusItemAndIconFollowTheSummaryWithinOneRefresh)
{
    auto status = std::make_shared<FakeStatus>(readyStatus(1));
    TrayCallbacks cb;
    cb.Status = status;
    RunningMenu menu(cb);
    // The initial title comes from a status read before the first tick.
    EXPECT_EQ(menu.kit->item(kStatus).title, "● 1 okuyucu hazır");

    status->set(readyStatus(0));
    // One tick runs exactly one refresh, so the status title and icon must both have changed once
    // it returns.
    ASSERT_TRUE(menu.ticker.tick());
    // Zero readers with the service running selects the warning icon.
    EXPECT_EQ(menu.kit->item(kStatus).title, "⚠ Kart yok");
    EXPECT_EQ(menu.kit->icon(), bytes(TrayWarningPNG()));

    Status down = readyStatus(3);
    down.ServiceRunning = false;
    status->set(down);
    ASSERT_TRUE(menu.ticker.tick());
    EXPECT_EQ(menu.kit->item(kStatus).title, "✕ Servis kapalı");
    EXPECT_EQ(menu.kit->icon(), bytes(TrayErrorPNG()));
    // Every refresh wait must ask for a 3-second period.
    for (const auto period : menu.ticker.periods())
        EXPECT_EQ(period, std::chrono::seconds(3));
}

TEST(TrayMenu, CertificateItemShowsTheDaysLeftAndHidesWhenTheWarningEnds)
{
    auto status = std::make_shared<FakeStatus>(readyStatus(1, 5));
    TrayCallbacks cb;
    cb.Status = status;
    RunningMenu menu(cb);
    // The first seconds show the item hidden, whatever the status says.
    EXPECT_FALSE(menu.kit->item(kCert).visible);

    ASSERT_TRUE(menu.ticker.tick());
    EXPECT_TRUE(menu.kit->item(kCert).visible);
    EXPECT_EQ(menu.kit->item(kCert).title, "⚠ Sertifikanızın süresi 5 gün sonra doluyor");

    // An unchanged value does not set the title again.
    menu.kit->clearLog();
    ASSERT_TRUE(menu.ticker.tick());
    for (const std::string& op : menu.kit->log())
        EXPECT_FALSE(op.ends_with("[" + std::to_string(kCert) + "]")) << op;

    // A negative day count is shown as already expired.
    status->set(readyStatus(1, -2));
    ASSERT_TRUE(menu.ticker.tick());
    EXPECT_EQ(menu.kit->item(kCert).title, "⚠ Sertifikanızın süresi doldu");

    // A status without a day count hides the row again.
    status->set(readyStatus(1));
    ASSERT_TRUE(menu.ticker.tick());
    EXPECT_FALSE(menu.kit->item(kCert).visible);
}

TEST(TrayMenu, CertificateItemRules)
{
    MemoryKit kit;
    const ItemId item = kit.addItem("Sertifika uyarısı", "");
    kit.hide(item);

    struct Step {
        std::optional<int> days;
        std::string title;
        bool visible;
    };
    // A missing day count hides the row but leaves its last title in place (fifth step). Zero days
    // uses the "today" wording.
    const std::vector<Step> steps = {
        {std::nullopt, "Sertifika uyarısı", false},
        {0, "⚠ Sertifikanızın süresi bugün doluyor", true},
        {1, "⚠ Sertifikanızın süresi 1 gün sonra doluyor", true},
        {-3, "⚠ Sertifikanızın süresi doldu", true},
        {std::nullopt, "⚠ Sertifikanızın süresi doldu", false},
        {30, "⚠ Sertifikanızın süresi 30 gün sonra doluyor", true},
    };
    // applyCertMenu returns the title it applied, and the test feeds it back so that unchanged
    // values can be skipped. The returned title must always equal CertWarningTitle(days).
    std::string last;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.days ? std::to_string(*s.days) : "none");
        last = applyCertMenu(kit, item, s.days, last);
        EXPECT_EQ(last, CertWarningTitle(s.days));
        EXPECT_EQ(kit.item(item).title, s.title);
        EXPECT_EQ(kit.item(item).visible, s.visible);
    }
}

TEST(TrayMenu, UpdateItemTable)
{
    struct Row {
        std::string state;
        std::string title;
        bool enabled;
    };
    // State names are matched exactly: "Ready" and the empty string fall through to the idle
    // title. Busy states disable the row, and the version is inserted only for downloading and
    // ready.
    const std::vector<Row> table = {
        {"checking", "Güncelleme denetleniyor...", false},
        {"downloading", "Sürüm 1.0.7 indiriliyor...", false},
        {"installing", "Güncelleme kuruluyor...", false},
        {"ready", "Sürüm 1.0.7 hazır: kur", true},
        {"error", "Güncelleme hatası: tekrar dene", true},
        {"idle", "Güncellemeleri denetle", true},
        {"", "Güncellemeleri denetle", true},
        {"Ready", "Güncellemeleri denetle", true},
    };
    MemoryKit kit;
    const ItemId item = kit.addItem("Güncellemeleri denetle", "Yeni sürüm kontrolü");
    for (const Row& r : table) {
        SCOPED_TRACE(r.state);
        applyUpdateMenu(kit, item, {r.state, "1.0.7"});
        EXPECT_EQ(kit.item(item).title, r.title);
        EXPECT_EQ(kit.item(item).enabled, r.enabled);
    }
}

TEST(TrayMenu, RefreshAppliesTheUpdaterStateAndTheClickFollowsIt)
{
    auto updates = std::make_shared<FakeUpdates>();
    Calls install, check;
    TrayCallbacks cb;
    cb.Status = std::make_shared<FakeStatus>(readyStatus(1));
    cb.Updates = updates;
    cb.OnInstallUpdate = install.fn();
    cb.OnCheckUpdates = check.fn();
    RunningMenu menu(cb);

    // Each state change shows up only after a tick, since refreshes are driven by the ticker.
    updates->set({"downloading", "1.0.7"});
    ASSERT_TRUE(menu.ticker.tick());
    EXPECT_EQ(menu.kit->item(kUpdate).title, "Sürüm 1.0.7 indiriliyor...");
    EXPECT_FALSE(menu.kit->item(kUpdate).enabled);

    updates->set({"ready", "1.0.7"});
    ASSERT_TRUE(menu.ticker.tick());
    EXPECT_EQ(menu.kit->item(kUpdate).title, "Sürüm 1.0.7 hazır: kur");
    EXPECT_TRUE(menu.kit->item(kUpdate).enabled);
    ASSERT_TRUE(menu.kit->clickWhenWaiting(kUpdate));
    ASSERT_TRUE(RecordingKit::eventually([&] { return install.count == 1; }));

    // The click reads the updater at click time, not the title of the last refresh.
    updates->set({"error", "1.0.7"});
    ASSERT_TRUE(menu.kit->clickWhenWaiting(kUpdate));
    ASSERT_TRUE(RecordingKit::eventually([&] { return check.count == 1; }));
    EXPECT_EQ(install.count, 1);
}

TEST(TrayMenu, ClicksReachTheirCallbacks)
{
    Calls web, settings, cert;
    TrayCallbacks cb;
    cb.OnOpenWebApp = web.fn();
    cb.OnOpenSettings = settings.fn();
    cb.OnOpenCertGuide = cert.fn();
    RunningMenu menu(cb);

    struct Click {
        ItemId item;
        Calls* calls;
    };
    for (const Click c : {Click{kWebApp, &web}, Click{kSettings, &settings}, Click{kCert, &cert}}) {
        SCOPED_TRACE(c.item);
        const int before = c.calls->count;
        ASSERT_TRUE(menu.kit->clickWhenWaiting(c.item));
        // Clicks run on the driver's task, so the count is polled rather than read at once.
        EXPECT_TRUE(RecordingKit::eventually([&] { return c.calls->count == before + 1; }));
    }
    // The status line is not clickable.
    EXPECT_FALSE(menu.kit->click(kStatus));
}

TEST(TrayMenu, CheckboxClickFlipsTheMarkAndCallsTheSetter)
{
    std::mutex mu;
    std::vector<bool> seen;
    TrayCallbacks cb;
    cb.TelemetryEnabled = [] { return true; };
    // Guarded by mu because the setter runs on the driver's checkbox task while the test reads
    // seen.
    cb.OnSetTelemetry = [&](bool on) {
        const std::lock_guard lock(mu);
        seen.push_back(on);
    };
    RunningMenu menu(cb);
    const auto seenCount = [&] {
        const std::lock_guard lock(mu);
        return seen.size();
    };

    ASSERT_TRUE(menu.kit->clickWhenWaiting(kTelemetry));
    ASSERT_TRUE(RecordingKit::eventually([&] { return seenCount() == 1; }));
    // The mark flips from the initial true to false, and the setter receives the new value.
    EXPECT_FALSE(menu.kit->isChecked(kTelemetry));
    ASSERT_TRUE(menu.kit->clickWhenWaiting(kTelemetry));
    ASSERT_TRUE(RecordingKit::eventually([&] { return seenCount() == 2; }));
    EXPECT_TRUE(menu.kit->isChecked(kTelemetry));
    const std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(TrayMenu, ClicksWhileAnActionRunsAreLostButCheckboxesStillWork)
{
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<int> webCalls{0};
    std::atomic<int> shellCalls{0};
    TrayCallbacks cb;
    // Signals entered and then blocks until release, holding the click task inside this action.
    cb.OnOpenWebApp = [&] {
        ++webCalls;
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    cb.OnSetShellMenu = [&](bool) { ++shellCalls; };
    RunningMenu menu(cb);

    ASSERT_TRUE(menu.kit->clickWhenWaiting(kWebApp));
    {
        std::unique_lock lock(mu);
        // The 10-second limit turns a hang into a test failure.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    // The click task is inside the first action: these clicks find nobody waiting.
    EXPECT_FALSE(menu.kit->click(kWebApp));
    EXPECT_FALSE(menu.kit->click(kSettings));
    EXPECT_FALSE(menu.kit->click(kQuit));
    // The checkbox has its own task.
    ASSERT_TRUE(menu.kit->clickWhenWaiting(kShellMenu));
    EXPECT_TRUE(RecordingKit::eventually([&] { return shellCalls == 1; }));
    {
        const std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    // Back to waiting: the lost clicks did not run later.
    ASSERT_TRUE(RecordingKit::eventually([&] { return menu.kit->waitingForClick(kWebApp); }));
    EXPECT_EQ(webCalls, 1);
    // The lost Quit click did not end the loop.
    EXPECT_FALSE(menu.ended);
}

TEST(TrayMenu, QuitRunsItsCallbackOnceAndEndsTheLoop)
{
    Calls quit;
    auto status = std::make_shared<FakeStatus>(readyStatus(1));
    TrayCallbacks cb;
    cb.Status = status;
    cb.OnQuit = quit.fn();
    cb.OnSetTelemetry = [](bool) {};
    RunningMenu menu(cb);

    ASSERT_TRUE(menu.kit->clickWhenWaiting(kQuit));
    // Ending the loop is observed through RunningMenu::ended, which is set only after Run returns.
    ASSERT_TRUE(RecordingKit::eventually([&] { return menu.ended.load(); }));
    EXPECT_EQ(quit.count, 1);
    EXPECT_TRUE(menu.kit->quitRequested());
    // Every task has stopped: nobody waits for clicks any more.
    EXPECT_FALSE(menu.kit->click(kQuit));
    EXPECT_FALSE(menu.kit->click(kTelemetry));
    EXPECT_EQ(menu.kit->log().back(), "quit");
}

TEST(TrayMenu, QuitBeforeTheLoopRunsEndsItAtOnce)
{
    auto kit = std::make_shared<RecordingKit>();
    // Quitting before Run starts must make Run return at once. This driver is built without a
    // PeriodicWait, so it uses its own.
    kit->quit();
    TrayCallbacks cb;
    cb.Status = std::make_shared<FakeStatus>(readyStatus(1));
    TrayDriver driver(kit, cb);
    driver.Run(); // returns: the loop was ended before it started
    EXPECT_TRUE(kit->quitRequested());
}

TEST(TrayMenu, FailingCallbacksDoNotEndTheMenu)
{
    std::atomic<int> settings{0};
    TrayCallbacks cb;
    cb.Status = std::make_shared<FakeStatus>(readyStatus(1));
    // Throwing callbacks for the web row and the telemetry setter must not stop later clicks or
    // the checkbox task.
    cb.OnOpenWebApp = [] { throw std::runtime_error("browser"); };
    cb.OnOpenSettings = [&] { ++settings; };
    cb.OnSetTelemetry = [](bool) { throw std::runtime_error("prefs"); };
    RunningMenu menu(cb);

    ASSERT_TRUE(menu.kit->clickWhenWaiting(kWebApp));
    ASSERT_TRUE(menu.kit->clickWhenWaiting(kTelemetry));
    ASSERT_TRUE(menu.kit->clickWhenWaiting(kSettings));
    EXPECT_TRUE(RecordingKit::eventually([&] { return settings == 1; }));
    // The checkbox task survived its setter's failure.
    EXPECT_TRUE(RecordingKit::eventually([&] { return menu.kit->waitingForClick(kTelemetry); }));
}

} // namespace
} // namespace tarvikvx::tray
