/*
 * Tests the tray loop, the menu callbacks, the start-up greeting and the usage report inside a
 * temporary home folder. `UserSession` points HOME and XDG_DATA_HOME at that folder and loads the
 * preferences. It also swaps the process runner and the notifier for recorders that append to
 * vectors under `mu`, because `runUI` calls them from its own thread; the `*Now` accessors copy
 * those vectors under the same lock. `RunningUI` runs `runUI` on a jthread over a `RecordingKit`
 * and stops it with `kit->quit()` when destroyed. Menu clicks use fixed row indices, and results
 * are polled with `RecordingKit::eventually`, since they land on the UI thread.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/sign_recorder.hpp"
#include "app/main_tray.hpp"
#include "app/startup.hpp"
#include "app/usage_report.hpp"
#include "card/pkcs11_error.hpp"
#include "core/paths.hpp"
#include "core/prefs.hpp"
#include "core/site.hpp"
#include "core/state_files.hpp"
#include "smartlog/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/telemetry.hpp"
#include "tray/recording_kit.hpp"
#include "ui/desktop.hpp"

namespace tarvikvx {
namespace {

namespace fs = std::filesystem;
using tray::RecordingKit;

// Rows of the menu as ItemIds.
constexpr int kUpdateRow = 5;
// These are indices into the recording kit's items; any change in menu order shifts them.
constexpr int kTelemetryRow = 6;
constexpr int kShellMenuRow = 7;
constexpr int kQuitRow = 9;

// A user's state folder in a temp HOME, the preferences loaded, programs recorded instead of run,
// and the log kept in a ring of the test's own.
class UserSession : public ::testing::Test {
protected:
    // The environment is set before anything else, so the paths computed afterward, starting with
    // `settingsPath()`, resolve inside the temporary home.
    void SetUp() override
    {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        setHelperPrefs(loadPrefsStore(settingsPath()));
        // Records the argv and reports an empty successful result, so no program actually runs.
        recorder.run = [this](const std::vector<std::string>& argv) -> platform::Result<platform::process::RunResult> {
            const std::lock_guard lock(mu);
            ran.push_back(argv);
            return platform::process::RunResult{};
        };
        notifier = [this](std::string_view title, std::string_view message) -> platform::Status {
            const std::lock_guard lock(mu);
            notified.push_back({std::string(title), std::string(message)});
            // When set, the notifier still records the call, then fails with a fixed error that
            // the greeting test looks for in the log.
            if (failNotify)
                return platform::fail("org.freedesktop.Notifications: no notification service");
            return platform::ok();
        };
        recorder.start = [this](const std::vector<std::string>& argv) -> platform::Status {
            const std::lock_guard lock(mu);
            started.push_back(argv);
            return platform::ok();
        };
    }
    // Clears the helper-wide telemetry and preferences, so the next test starts without them. HOME
    // is simply overwritten by the next `SetUp`.
    void TearDown() override
    {
        setHelperTelemetry(nullptr);
        setHelperPrefs(nullptr);
        ::unsetenv("XDG_DATA_HOME");
    }

    std::vector<std::vector<std::string>> ranNow()
    {
        const std::lock_guard lock(mu);
        return ran;
    }
    std::vector<std::vector<std::string>> notifiedNow()
    {
        const std::lock_guard lock(mu);
        return notified;
    }
    std::vector<std::vector<std::string>> startedNow()
    {
        const std::lock_guard lock(mu);
        return started;
    }

    testsupport::TempDir home;
    const testsupport::LogCapture log;
    std::mutex mu;
    std::vector<std::vector<std::string>> ran;
    std::vector<std::vector<std::string>> started;
    std::vector<std::vector<std::string>> notified; // (title, message)
    bool failNotify = false;
    ui::Notifier notifier;
    // Records the programs the menu and the greeting would run.
    platform::process::ProcessRunner recorder;
};

// Always reports an error state, so the install hook must never fire.
class FixedUpdates final : public ui::UpdateStatusProvider {
public:
    ui::UpdateStatus UpdateSnapshot() override { return {"error", "1.0.7"}; }
};

// runUI on a thread of its own, as the main thread runs it, over a recording kit.
struct RunningUI {
    // `hooks` is taken by value, and its kit and runner are filled in here. The kit hook hands
    // back this object's `kit`, so the test can drive the same kit the loop uses.
    RunningUI(std::function<void()> shutdown, const platform::process::ProcessRunner& runner, MenuHooks hooks = {})
    {
        hooks.kit = [this] { return kit; };
        hooks.runner = runner;
        loop = std::jthread([this, shutdown = std::move(shutdown), hooks] {
            Config config;
            config.Port = 31443;
            runUI(config, nullptr, shutdown, hooks);
            // Set only after `runUI` returns; tests poll this flag to see the loop end.
            ended = true;
        });
    }
    ~RunningUI()
    {
        // Asks the loop to quit before joining, otherwise the join would wait on a loop that is
        // still running.
        kit->quit();
        loop.join();
    }
    std::shared_ptr<RecordingKit> kit = std::make_shared<RecordingKit>();
    std::atomic<bool> ended{false};
    std::jthread loop;
};

TEST_F(UserSession, UncheckingTheUsageReportSavesTheSwitchClearsTheCountersAndLogs)
{
    // Marks the usage notice as shown, or accepts that it already is, before the report is
    // created.
    ASSERT_TRUE(markOnce(telemetryNoticeMarkerPath()) || std::filesystem::exists(telemetryNoticeMarkerPath()));
    const std::shared_ptr<Telemetry> report = createUsageReport();
    const SignRecorder recordSigns = recordSignsInto(report);
    // Recording two attempts and one success gives `SignAttempts` 2, a value the later checks
    // expect to drop back to 0.
    recordSigns(2, 1, nullptr);
    ASSERT_EQ(report->state().SignAttempts, 2);

    RunningUI ui([] {}, recorder);
    ASSERT_TRUE(ui.kit->waitUntilReady());
    EXPECT_TRUE(ui.kit->item(kTelemetryRow).checked);
    EXPECT_TRUE(ui.kit->item(kTelemetryRow).visible);
    // No file-manager switch plugged in: its checkbox is hidden; no updater: the update item too.
    EXPECT_FALSE(ui.kit->item(kShellMenuRow).visible);
    EXPECT_FALSE(ui.kit->item(kUpdateRow).visible);

    // Unchecking saves exactly `{"telemetryOff":true,"shellMenuOff":false}`, zeroes both counters
    // and logs `enabled=false`. Checking it again logs `enabled=true`.
    ASSERT_TRUE(ui.kit->clickWhenWaiting(kTelemetryRow));
    ASSERT_TRUE(RecordingKit::eventually([&] { return HelperPrefs()->get().TelemetryOff; }));
    ASSERT_TRUE(RecordingKit::eventually(
        [&] { return log.has("info", "ui", "Anonim kullanım istatistiği ayarı değişti", "enabled=false"); }));
    EXPECT_EQ(testsupport::readText(settingsPath()), R"({"telemetryOff":true,"shellMenuOff":false})");
    EXPECT_EQ(report->state().SignAttempts, 0);
    EXPECT_EQ(report->state().SignSuccesses, 0);
    // Off: signing is no longer counted.
    recordSigns(1, 1, nullptr);
    EXPECT_EQ(report->state().SignAttempts, 0);

    ASSERT_TRUE(ui.kit->clickWhenWaiting(kTelemetryRow));
    ASSERT_TRUE(RecordingKit::eventually([&] { return !HelperPrefs()->get().TelemetryOff; }));
    ASSERT_TRUE(RecordingKit::eventually(
        [&] { return log.has("info", "ui", "Anonim kullanım istatistiği ayarı değişti", "enabled=true"); }));
}

TEST_F(UserSession, QuitRunsTheShutdownOnceAndEndsTheLoop)
{
    std::atomic<int> shutdowns{0};
    // `ShutdownOnce` runs its function on the first call only, so the menu's call and the later
    // direct call together count 1.
    const auto once = std::make_shared<ShutdownOnce>([&] { ++shutdowns; });
    RunningUI ui([once] { (*once)(); }, recorder);
    ASSERT_TRUE(ui.kit->waitUntilReady());
    ASSERT_TRUE(ui.kit->clickWhenWaiting(kQuitRow));
    ASSERT_TRUE(RecordingKit::eventually([&] { return ui.ended.load(); }));
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(log.has("info", "ui", "Tray menüsünden çıkış istendi"));
    // Start-up runs the operation again after the loop; it runs once.
    (*once)();
    EXPECT_EQ(shutdowns, 1);
}

TEST_F(UserSession, ATerminationSignalRunsTheShutdownAndEndsTheLoop)
{
    std::atomic<int> shutdowns{0};
    RunningUI ui([&] { ++shutdowns; }, recorder);
    // The signal task is running once the menu is up.
    ASSERT_TRUE(ui.kit->waitUntilReady());
    // The signal goes to the whole process. The loop's signal task must both run the shutdown and
    // request a quit on the kit.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(RecordingKit::eventually([&] { return ui.ended.load(); }));
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(ui.kit->quitRequested());
}

TEST_F(UserSession, AQuitRequestedBeforeTheLoopEndsItAtOnce)
{
    // The switch is requested before any loop starts, so the first loop ends without waiting. The
    // second loop shares the same switch, stays open, and shows that the request was consumed.
    MenuHooks hooks;
    hooks.quit = std::make_shared<QuitSwitch>();
    hooks.quit->request();
    RunningUI ui([] {}, recorder, hooks);
    ASSERT_TRUE(RecordingKit::eventually([&] { return ui.ended.load(); }));
    // The request was used up: the next loop runs until it is asked to end.
    RunningUI next([] {}, recorder, hooks);
    ASSERT_TRUE(next.kit->waitUntilReady());
    EXPECT_FALSE(next.ended);
}

TEST_F(UserSession, TheUpdateItemRunsTheUpdaterCommandOnATaskOfItsOwn)
{
    std::atomic<int> checks{0};
    MenuHooks hooks;
    // With an updater and a shell-menu setter present, both rows become visible. The shell row
    // starts checked because the loaded preferences do not turn it off.
    hooks.updater = [] { return std::make_shared<FixedUpdates>(); };
    hooks.checkUpdates = [&] { ++checks; };
    hooks.installUpdate = [] { ADD_FAILURE() << "install while not ready"; };
    hooks.setShellMenuEnabled = [](bool) {};
    RunningUI ui([] {}, recorder, hooks);
    ASSERT_TRUE(ui.kit->waitUntilReady());
    EXPECT_TRUE(ui.kit->item(kUpdateRow).visible);
    EXPECT_TRUE(ui.kit->item(kShellMenuRow).visible);
    EXPECT_TRUE(ui.kit->item(kShellMenuRow).checked);
    ASSERT_TRUE(ui.kit->clickWhenWaiting(kUpdateRow));
    EXPECT_TRUE(RecordingKit::eventually([&] { return checks == 1; }));
}

TEST_F(UserSession, MenuLinksOpenTheSitePagesAndLog)
{
    // The last argument runs posted work inline, so each callback has finished by the next line.
    const tray::TrayCallbacks cb = makeTrayCallbacks(Config{}, nullptr, nullptr, MenuHooks{.runner = recorder},
                                                     [](std::function<void()> f) { f(); });
    cb.OnOpenWebApp();
    cb.OnOpenSettings();
    cb.OnOpenCertGuide();
    // Links go through `start`, not `run`: the opener is launched without waiting for it.
    const std::vector<std::vector<std::string>> want = {{"xdg-open", site().rootURL()},
                                                        {"xdg-open", site().settingsPageURL()},
                                                        {"xdg-open", site().certRenewalGuideURL()}};
    EXPECT_EQ(startedNow(), want);
    EXPECT_TRUE(log.has("info", "ui", "Web sitesi açılıyor", "url=" + site().rootURL()));
    EXPECT_TRUE(log.has("info", "ui", "Ayarlar açılıyor", "url=" + site().settingsPageURL()));
    // Without an updater there are no update commands.
    EXPECT_FALSE(cb.Updates);
    EXPECT_FALSE(cb.OnCheckUpdates);
    EXPECT_FALSE(cb.OnInstallUpdate);
}

TEST_F(UserSession, FirstStartGreetsOpensTheSettingsPageAndShowsTheUsageNoticeOnce)
{
    // On a first start, the greeting and the usage notice are shown, the settings page is opened
    // and the notice marker is written. The second call finds the markers in place, shows only the
    // shorter greeting and opens nothing.
    runStartupHelpers(Config{}, recorder, notifier);
    const std::string settings = site().settingsPageURL();
    EXPECT_EQ(notifiedNow(),
              (std::vector<std::vector<std::string>>{
                  {"Tarvi KVX Helper kuruldu", "Tarayıcıda ayarlar sayfası açılıyor. Kart sürücülerini kontrol et."},
                  {"Anonim kullanım istatistiği",
                   "Günde bir kez sürüm, işletim sistemi, kart türü ve imza sayıları gönderilir; "
                   "kişisel bilgi gönderilmez. Tray menüsünden kapatabilirsiniz."}}));
    EXPECT_TRUE(ranNow().empty());
    EXPECT_EQ(startedNow(), (std::vector<std::vector<std::string>>{{"xdg-open", settings}}));
    EXPECT_TRUE(log.has("info", "startup", "İlk açılış algılandı, ayarlar sayfası açılıyor", "url=" + settings));
    EXPECT_TRUE(fs::exists(telemetryNoticeMarkerPath()));

    {
        const std::lock_guard lock(mu);
        notified.clear();
        started.clear();
    }
    runStartupHelpers(Config{}, recorder, notifier);
    EXPECT_EQ(notifiedNow(),
              (std::vector<std::vector<std::string>>{
                  {"Tarvi KVX Helper aktif", "Saat yanındaki ikon üzerinden ayarlara ulaşabilirsin."}}));
    EXPECT_TRUE(startedNow().empty());
}

TEST_F(UserSession, AGreetingThatCannotBeShownIsLoggedAndTheNoticeWaits)
{
    // When both notifications fail, each failure is logged as a warning. The notice marker stays
    // unwritten, so the notice is tried again on a later start.
    failNotify = true;
    runStartupHelpers(Config{}, recorder, notifier);
    EXPECT_TRUE(log.has("warning", "ui", "Toast bildirimi gönderilemedi",
                        "org.freedesktop.Notifications: no notification service"));
    EXPECT_TRUE(log.has("warning", "ui", "Kullanım istatistiği bildirimi gösterilemedi",
                        "org.freedesktop.Notifications: no notification service"));
    EXPECT_FALSE(fs::exists(telemetryNoticeMarkerPath()));
}

TEST_F(UserSession, TheGreetingStopsWhenTheMenuEndsFirst)
{
    std::stop_source stop;
    // The stop is requested before the call, so nothing is shown and the first-run marker is not
    // written.
    stop.request_stop();
    runStartupHelpers(Config{}, recorder, notifier, stop.get_token());
    EXPECT_TRUE(notifiedNow().empty());
    EXPECT_FALSE(fs::exists(firstRunMarkerPath()));
}

TEST(SignErrorCode, IsTheCardCodeOrSignFailed)
{
    // A null error gives an empty code. A card error keeps its code even when wrapped, and any
    // other error becomes `sign_failed`.
    EXPECT_EQ(signErrorCode(nullptr), "");
    const platform::Error card = platform::Error::wrap("sign", pkcs11Error(CardErrorCode::pinIncorrect, "PIN hatalı"));
    EXPECT_EQ(signErrorCode(&card), "pin_incorrect");
    const platform::Error other("content: invalid base64");
    EXPECT_EQ(signErrorCode(&other), "sign_failed");
}

TEST_F(UserSession, SigningReportsCarryOnlyCodesNeverWhatAnErrorSays)
{
    ASSERT_TRUE(markOnce(telemetryNoticeMarkerPath()) || std::filesystem::exists(telemetryNoticeMarkerPath()));
    const std::shared_ptr<Telemetry> report = createUsageReport();
    const SignRecorder recordSigns = recordSignsInto(report);
    // What the user and the document are called, inside the errors of two signing requests.
    const platform::Error named =
        platform::Error::wrap("Ahmet Yılmaz sozlesme-2025.kvx",
                              pkcs11Error(CardErrorCode::noCertificate, "Ahmet Yılmaz kartında sertifika yok"));
    const platform::Error plain("sozlesme-2025.kvx: Ahmet Yılmaz");
    recordSigns(1, 0, &named);
    recordSigns(1, 0, &plain);
    // Only codes are kept, in order: the card error's own code, then `sign_failed` for the plain
    // error.
    EXPECT_EQ(report->state().ErrorCodes, (std::vector<std::string>{"no_certificate", "sign_failed"}));

    const std::optional<telemetryPayload> payload = report->duePayload();
    ASSERT_TRUE(payload.has_value());
    // Neither the payload that would be sent nor the saved state file may contain any part of the
    // error texts or the home path.
    for (const std::string& text : {encodeJSON(*payload), testsupport::readText(telemetryStatePath())}) {
        for (const char* secret : {"Ahmet", "Yılmaz", "sozlesme", "kvx", home.path().c_str()})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
}

} // namespace
} // namespace tarvikvx
