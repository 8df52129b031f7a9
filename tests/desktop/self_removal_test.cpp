// Self-removal: the watch's decisions and clean-up order with replaced operations, the launch agent's
// removal with a recording runner, and the real helper deleting its own entries once its executable
// is gone.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/paths.hpp"
#include "desktop/linux_entries.hpp"
#include "desktop/self_removal.hpp"
#include "desktop_fixtures.hpp"
#include "smartlog/logger.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/text_search.hpp"
#include "support/wait.hpp"

namespace tarvikvx::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Argv;
using testing::RecordingRunner;
using testing::writeText;
using testsupport::readText;

// What the watch did, in order, with a wait for a given number of steps.
class Journal {
public:
    void add(std::string step)
    {
        {
            std::lock_guard lock(mu_);
            steps_.push_back(std::move(step));
        }
        cv_.notify_all();
    }
    std::vector<std::string> waitFor(std::size_t n)
    {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 30s, [&] { return steps_.size() >= n; });
        return steps_;
    }
    std::vector<std::string> steps()
    {
        std::lock_guard lock(mu_);
        return steps_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> steps_;
};

SelfRemovalOps journalOps(Journal& j, std::function<platform::Result<bool>()> exists)
{
    SelfRemovalOps ops;
    ops.watched = "/Applications/Tarvi KVX Helper.app/Contents/MacOS/tarvikvx-helper";
    ops.interval = 1ms;
    ops.exists = [&j, exists = std::move(exists)](const fs::path&) {
        j.add("look");
        return exists();
    };
    ops.removeShellMenu = [&j] { j.add("shell menu"); };
    ops.removeLoginStart = [&j] { j.add("login start"); };
    ops.shutdown = [&j] { j.add("shutdown"); };
    ops.exit = [&j](int status) { j.add("exit " + std::to_string(status)); };
    return ops;
}

TEST(SelfRemovalWatch, GoneProgramRunsTheCleanUpInOrder)
{
    const auto ring = smartlog::NewRingBuffer(20);
    smartlog::setLogger(std::make_shared<smartlog::SmartLogger>(ring, nullptr, nullptr));
    Journal j;
    std::atomic<int> looks{0};
    SelfRemovalWatch watch(journalOps(j, [&]() -> platform::Result<bool> { return ++looks < 3; }));
    watch.start();
    const auto steps = j.waitFor(7);
    watch.stop();
    smartlog::setLogger(smartlog::NoOp());
    EXPECT_EQ(steps,
              (std::vector<std::string>{"look", "look", "look", "shell menu", "login start", "shutdown", "exit 0"}));
    const auto entries = ring->Recent();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, "info");
    EXPECT_EQ(entries[0].Category, "ui");
    EXPECT_EQ(entries[0].UserMessage, "App silindi, kendini kaldırıyor");
    EXPECT_EQ(entries[0].Technical, "exe=/Applications/Tarvi KVX Helper.app/Contents/MacOS/tarvikvx-helper");
}

// A newer program installed over the running one: the relaunch is asked for before the shutdown, and
// nothing the user set up is taken out.
TEST(SelfRemovalWatch, AReplacedProgramAsksForTheRelaunchThenShutsDown)
{
    Journal j;
    std::atomic<int> looks{0};
    SelfRemovalOps ops = journalOps(j, []() -> platform::Result<bool> { return true; });
    ops.replaced = [&](const fs::path&) { return ++looks >= 2; };
    ops.relaunchAfterExit = [&j] { j.add("relaunch"); };
    SelfRemovalWatch watch(std::move(ops));
    watch.start();
    const auto steps = j.waitFor(5);
    watch.stop();
    EXPECT_EQ(steps, (std::vector<std::string>{"look", "look", "relaunch", "shutdown", "exit 0"}));
}

// A path that cannot be examined (no permission, a loop) is not a deleted one.
TEST(SelfRemovalWatch, UnexaminablePathKeepsWatching)
{
    Journal j;
    SelfRemovalWatch watch(
        journalOps(j, []() -> platform::Result<bool> { return platform::fail("stat x: Permission denied"); }));
    watch.start();
    j.waitFor(20);
    watch.stop();
    for (const std::string& step : j.steps())
        EXPECT_EQ(step, "look");
}

TEST(SelfRemovalWatch, StopWakesALongWait)
{
    Journal j;
    SelfRemovalOps ops = journalOps(j, []() -> platform::Result<bool> { return true; });
    ops.interval = std::chrono::hours(1);
    SelfRemovalWatch watch(ops);
    watch.start();
    watch.stop(); // returns at once: the test would time out otherwise
    EXPECT_TRUE(j.steps().empty());
}

TEST(SelfRemovalWatch, NoPathNoWatch)
{
    Journal j;
    SelfRemovalOps ops = journalOps(j, []() -> platform::Result<bool> { return false; });
    ops.watched.clear();
    SelfRemovalWatch watch(ops);
    watch.start();
    watch.stop();
    EXPECT_TRUE(j.steps().empty());
}

// The clean-up's shutdown may stop the watch from the watch's own thread.
TEST(SelfRemovalWatch, StopFromItsOwnCleanUpDoesNotDeadlock)
{
    Journal j;
    SelfRemovalOps ops = journalOps(j, []() -> platform::Result<bool> { return false; });
    SelfRemovalWatch* self = nullptr;
    ops.shutdown = [&] {
        self->stop();
        j.add("shutdown");
    };
    SelfRemovalWatch watch(ops);
    self = &watch;
    watch.start();
    EXPECT_EQ(j.waitFor(5), (std::vector<std::string>{"look", "shell menu", "login start", "shutdown", "exit 0"}));
    watch.stop();
}

TEST(PathExists, OnlyAbsenceCounts)
{
    testsupport::TempDir tmp;
    writeText(tmp.path() / "file", "x");
    fs::create_symlink("loop", tmp.path() / "loop");
    EXPECT_EQ(pathExists(tmp.path() / "file").value(), true);
    EXPECT_EQ(pathExists(tmp.path() / "missing").value(), false);
    EXPECT_FALSE(pathExists(tmp.path() / "file" / "below")); // not a folder: cannot tell
    EXPECT_FALSE(pathExists(tmp.path() / "loop"));
}

TEST(LaunchAgent, RemovedThenUnloadedInOrder)
{
    testsupport::TempDir tmp;
    const testing::ScopedEnv env = testing::homeEnv(tmp.path());
    EXPECT_EQ(launchAgentPath(), tmp.path() / "Library" / "LaunchAgents" / "com.tarvikvx.helper.plist");
    for (const bool present : {true, false}) {
        if (present)
            writeText(launchAgentPath(), "<plist/>");
        RecordingRunner runner;
        runner.reply("launchctl", [&](const Argv&) -> platform::Result<testing::RunResult> {
            // The file is gone before launchctl runs; a failing launchctl changes nothing.
            EXPECT_FALSE(fs::exists(launchAgentPath()));
            return testing::RunResult{5, "Boot-out failed: 5: Input/output error"};
        });
        removeLaunchAgent(runner.fn(), 501);
        EXPECT_EQ(runner.calls(),
                  (std::vector<Argv>{{"launchctl", "bootout", "gui/501/com.tarvikvx.helper"},
                                     {"launchctl", "remove", "com.tarvikvx.helper"}}));
    }
}

// ---- the real helper ----

// Fake cache tools on PATH record, at each run, whether the helper's log already says it is removing
// itself, how many of its desktop entries are left and whether its autostart entry is still there.
// They find the helper's folders through the environment it passes on.
void writeFakeTool(const fs::path& dir, const std::string& name)
{
    writeText(dir / name,
              "#!/bin/sh\n"
              "said=$(grep -c 'App silindi' \"$XDG_STATE_HOME/TarviKvx/helper.log\" 2>/dev/null)\n"
              "n=$(ls \"$XDG_DATA_HOME/applications\" | grep -c '^tarvikvx-helper-')\n"
              "if [ -e \"$XDG_CONFIG_HOME/autostart/" +
                  std::string(kAutostartFileName) +
                  "\" ]; then a=present; else a=absent; fi\n"
                  "echo \"" +
                  name + " said=${said:-0} entries=$n autostart=$a\" >> '" + (dir / "calls.txt").string() + "'\n");
    fs::permissions(dir / name, fs::perms::owner_all);
}

// The user's folders of a helper started with a private HOME.
LinuxPlaces placesOf(const testsupport::HelperProcess& helper)
{
    return LinuxPlaces{helper.home() / ".local" / "share" / "applications", helper.home() / ".local" / "share" / "mime",
                       helper.home() / ".local" / "share" / "kio" / "servicemenus",
                       helper.home() / ".config" / "autostart"};
}

// The PATH of a helper whose cache tools are the recording fakes in `tools`, found before the real ones.
std::string pathWithFakeCacheTools(const fs::path& tools)
{
    writeFakeTool(tools, "update-mime-database");
    writeFakeTool(tools, "update-desktop-database");
    const char* path = std::getenv("PATH");
    return tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Until the fake cache tools have been called by the start-up sync (at most 30 s).
void waitForCacheRefresh(const fs::path& calls)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (readText(calls).find("update-desktop-database") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
}

TEST(SelfRemovalHelper, DeletedExecutableRemovesItsEntriesAndExits)
{
    testsupport::TempDir tools;
    testsupport::HelperOptions options;
    options.appsettings = testsupport::kSettingsOnFreePort;
    options.homeFiles = {
        {fs::path(".config") / "autostart" / std::string(kAutostartFileName),
         "[Desktop Entry]\nType=Application\nName=Tarvi KVX Helper\nExec=x\nX-TarviKvx-Helper=true\n"},
        {fs::path(".local") / "share" / "applications" / "org.example.Viewer.desktop", "[Desktop Entry]\nName=x\n"},
    };
    options.env = {{"PATH", pathWithFakeCacheTools(tools.path())}};
    auto helper = testsupport::HelperProcess::start(options);

    const LinuxPlaces places = placesOf(helper);
    const fs::path calls = tools.path() / "calls.txt";
    // The start-up sync installs the entries and refreshes the caches.
    waitForCacheRefresh(calls);
    for (const fs::path& file : linuxEntryFiles(places))
        ASSERT_TRUE(writtenByHelper(file)) << file;
    const std::string entry = readText(places.applications / desktopEntryFileName("open"));
    EXPECT_NE(entry.find("Exec=\"" + helper.executable().string() + "\" --shell open %f"), std::string::npos) << entry;

    fs::remove(helper.executable());
    const std::optional<int> status = helper.waitExit(40s);
    ASSERT_TRUE(status.has_value()) << "the helper did not notice its executable was deleted";
    EXPECT_EQ(*status, 0);

    const std::string log = helper.logText();
    EXPECT_NE(log.find("App silindi, kendini kaldırıyor (technical: exe=" + helper.executable().string() + ")"),
              std::string::npos)
        << log;
    EXPECT_LT(log.find("App silindi"), log.find("Kapanış başlatıldı")) << log;
    for (const fs::path& file : linuxEntryFiles(places))
        EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(places.autostart / kAutostartFileName));
    EXPECT_TRUE(fs::exists(places.applications / "org.example.Viewer.desktop"));
    // Log entry, then the entries and the caches, then the autostart entry.
    EXPECT_EQ(readText(calls),
              "update-mime-database said=0 entries=0 autostart=present\n"
              "update-desktop-database said=0 entries=3 autostart=present\n"
              "update-mime-database said=1 entries=0 autostart=present\n"
              "update-desktop-database said=1 entries=0 autostart=present\n");
}

// An AppImage application passes APPIMAGE on to every program it starts. Naming an image that is not
// there (and not this helper's), it once made the watch take the program for deleted: the entries
// went and the helper stopped. It is ignored now, and the watch keeps to the executable.
TEST(SelfRemovalHelper, AnInheritedAppImageThatIsNotThereIsIgnored)
{
    testsupport::TempDir tools;
    const fs::path staleImage = tools.path() / "gone" / "Other Application.AppImage";
    testsupport::HelperOptions options;
    options.appsettings = testsupport::kSettingsOnFreePort;
    options.env = {{"PATH", pathWithFakeCacheTools(tools.path())},
                   {"APPIMAGE", staleImage.string()},
                   {"TARVIKVX_TEST_SELF_REMOVAL_INTERVAL_MS", "50"}};
    auto helper = testsupport::HelperProcess::start(options);

    const LinuxPlaces places = placesOf(helper);
    const fs::path calls = tools.path() / "calls.txt";
    waitForCacheRefresh(calls);
    // The entries start the executable, not the image named by the variable.
    const std::string entry = readText(places.applications / desktopEntryFileName("open"));
    EXPECT_NE(entry.find("Exec=\"" + helper.executable().string() + "\" --shell open %f"), std::string::npos) << entry;

    // Twenty looks of the watch later, the helper still runs and its entries are all there.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(helper.running()) << helper.logText();
    for (const fs::path& file : linuxEntryFiles(places))
        EXPECT_TRUE(fs::exists(file)) << file;
    const std::string log = helper.logText();
    EXPECT_NE(log.find("APPIMAGE yok sayıldı (technical: path=" + staleImage.string() +
                       " err=APPDIR is not set to an absolute path, so this program was not started from the image)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("App silindi"), std::string::npos) << log;

    // The watch is on the executable all along.
    fs::remove(helper.executable());
    const std::optional<int> status = helper.waitExit(30s);
    ASSERT_TRUE(status.has_value()) << "the helper did not notice its executable was deleted";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(helper.logText().find("App silindi, kendini kaldırıyor (technical: exe=" + helper.executable().string()),
              std::string::npos);
}

// An upgrade in place: a new program file renamed over the running one (as dpkg installs it). The
// helper shuts down, frees its port and becomes the new program, keeping its process.
TEST(SelfRemovalHelper, ANewProgramInstalledOverTheRunningOneTakesItsPlace)
{
    testsupport::TempDir tools;
    testsupport::HelperOptions options;
    options.appsettings = testsupport::kSettingsOnFreePort;
    options.env = {{"PATH", pathWithFakeCacheTools(tools.path())}, {"TARVIKVX_TEST_SELF_REMOVAL_INTERVAL_MS", "50"}};
    auto helper = testsupport::HelperProcess::start(options);
    const std::string startLine = "Tarvi KVX Helper 1.0.6: http://127.0.0.1:" + std::to_string(helper.port());

    const fs::path incoming = helper.executable().string() + ".dpkg-new";
    fs::copy_file(helper.executable(), incoming);
    fs::permissions(incoming, fs::perms::owner_all);
    fs::rename(incoming, helper.executable());
    struct stat installed{};
    ASSERT_EQ(::stat(helper.executable().c_str(), &installed), 0);

    // The same process now runs the new file and serves the same port again.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    const auto runsNewFile = [&] {
        struct stat running{};
        return ::stat(("/proc/" + std::to_string(helper.pid()) + "/exe").c_str(), &running) == 0 &&
            running.st_ino == installed.st_ino && testsupport::occurrences(helper.stderrText(), startLine) == 2;
    };
    while (!runsNewFile() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(runsNewFile()) << helper.stderrText() << helper.logText();
    ASSERT_TRUE(helper.running());
    EXPECT_TRUE(testsupport::pollUntil(
        [&] { return testsupport::httpRequest(helper.port(), "GET", "/api/health").status == 200; }, 15s, 50ms));
    const std::string log = helper.logText();
    const auto noticed =
        log.find("Yeni sürüm kuruldu, yeni program başlatılıyor (technical: exe=" + helper.executable().string() + ")");
    ASSERT_NE(noticed, std::string::npos) << log;
    EXPECT_LT(noticed, log.find("Kapanış başlatıldı")) << log;
    // Nothing of the user's was taken out as for a deleted program.
    EXPECT_EQ(log.find("App silindi"), std::string::npos) << log;
    // The new helper answers a termination signal as the old one did.
    EXPECT_EQ(helper.stop(), 0);
}

} // namespace
} // namespace tarvikvx::desktop
