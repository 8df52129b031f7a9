// The switch over the preference: sync applies what is stored, the menu's toggle stores and applies,
// failures end in one warning, and overlapping runs end in the state of the latest choice.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/prefs.hpp"
#include "desktop/linux_entries.hpp"
#include "desktop/shell_menu.hpp"
#include "desktop_fixtures.hpp"
#include "platform/fs.hpp"
#include "smartlog/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx::desktop {
namespace {

using testsupport::LogCapture;

namespace fs = std::filesystem;
using testing::RecordingRunner;
using testing::writeText;

// Each test gets a fresh temporary folder with a private HOME inside it, a program path under it
// that is never created, and a preferences file beside them. Because HOME is private, the entries
// that `installed()` looks for are the ones the menu writes there.
class Switch : public ::testing::Test {
protected:
    Switch()
        : env_(testing::homeEnv(tmp_.path() / "home")),
          program_(tmp_.path() / "bin" / "tarvikvx-helper"),
          store_(std::make_shared<prefsStore>(tmp_.path() / "settings.json"))
    {}

    // The tools use the recording runner, so no real cache tool is started, and the second Tools
    // callable answers false for every name it is given. The program and preference callbacks hand
    // back the fixture's own path and store.
    ShellMenuOps ops()
    {
        ShellMenuOps o;
        o.desktop = ui::Desktop::xdg;
        o.tools = Tools{runner_.fn(), [](std::string_view) { return false; }};
        o.program = [p = program_] { return platform::Result<fs::path>(p); };
        o.prefs = [s = store_] { return s; };
        return o;
    }

    // Counts how many of the user's Linux entry files exist. A partial set records a failure but
    // lets the test go on, and the result is true only when every file is present.
    bool installed() const
    {
        const auto files = linuxEntryFiles(userLinuxPlaces());
        const std::size_t present =
            std::count_if(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
        if (present != 0 && present != files.size())
            ADD_FAILURE() << "half installed: " << present << " of " << files.size();
        return present == files.size();
    }

    testsupport::TempDir tmp_;
    testing::ScopedEnv env_;
    fs::path program_;
    std::shared_ptr<prefsStore> store_;
    RecordingRunner runner_;
};

TEST_F(Switch, SyncAppliesTheStoredPreference)
{
    ShellMenu menu(ops());
    menu.sync(); // on by default
    EXPECT_TRUE(installed());
    // Once the store says off, the next sync takes the installed entries out again.
    store_->update([](userPrefs& p) { p.ShellMenuOff = true; });
    menu.sync();
    EXPECT_FALSE(installed());
}

TEST_F(Switch, NoStoreMeansOn)
{
    ShellMenuOps o = ops();
    // A null store is read as "on". Turning the menu off still removes the entries, although there
    // is no store to record the choice in.
    o.prefs = [] { return std::shared_ptr<prefsStore>(); };
    ShellMenu menu(o);
    menu.sync();
    EXPECT_TRUE(installed());
    menu.setEnabled(false);
    EXPECT_FALSE(installed());
}

TEST_F(Switch, ToggleStoresThePreferenceAndAppliesIt)
{
    ShellMenu menu(ops());
    menu.setEnabled(false);
    EXPECT_TRUE(store_->get().ShellMenuOff);
    // The stored file keeps both keys, in this order, even though only one of them changed.
    EXPECT_EQ(platform::fs::readFile(store_->path()).value(), R"({"telemetryOff":false,"shellMenuOff":true})");
    EXPECT_FALSE(installed());
    menu.setEnabled(true);
    EXPECT_FALSE(store_->get().ShellMenuOff);
    EXPECT_TRUE(installed());
}

TEST_F(Switch, FailureEndsInOneWarning)
{
    LogCapture log;
    ShellMenuOps o = ops();
    // When the program path cannot be found, sync ends in a single warning in the "ui" category,
    // and the error text becomes the technical part.
    o.program = [] { return platform::Result<fs::path>(platform::fail("cannot find executable path")); };
    ShellMenu menu(o);
    menu.sync();
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, "warning");
    EXPECT_EQ(entries[0].Category, "ui");
    EXPECT_EQ(entries[0].UserMessage, "Sağ tık menüsü ayarı uygulanamadı");
    EXPECT_EQ(entries[0].Technical, "cannot find executable path");

    // A second menu that works, logging into the same capture, adds nothing to it.
    ShellMenu fine(ops());
    fine.sync();
    EXPECT_EQ(log.entries().size(), 1u);
}

// The start-up sync and the menu's toggle at once: every run sees whole files and the end state is
// the last choice.
TEST_F(Switch, OverlappingRunsEndInTheLatestChoice)
{
    ShellMenu menu(ops());
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    // Thread 0 toggles ten times, and its last call (i = 9) turns the menu on. The other three
    // threads call sync repeatedly while the toggling goes on.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The threads spin on this flag so that all four start together and really overlap.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 10; ++i) {
                if (t == 0)
                    menu.setEnabled(i % 2 == 1);
                else
                    menu.sync();
            }
        });
    }
    go = true;
    // Clearing the vector joins every jthread, so the checks below see the final state.
    threads.clear();
    // The toggling thread's last choice was "on".
    EXPECT_FALSE(store_->get().ShellMenuOff);
    EXPECT_TRUE(installed());
    // No leftover ".tmp" file may sit beside any entry.
    for (const fs::path& f : linuxEntryFiles(userLinuxPlaces())) {
        fs::path tmp = f;
        tmp += ".tmp";
        EXPECT_FALSE(fs::exists(tmp)) << tmp;
    }
}

TEST_F(Switch, StartUpTaskRunsTheSyncOnItsOwnThread)
{
    std::atomic<std::thread::id> ranOn{};
    {
        // The callback records the thread it ran on. The checks after the block assume it has
        // finished once stop returns.
        ShellMenuSync sync([&] { ranOn = std::this_thread::get_id(); });
        sync.start();
        sync.stop();
    }
    EXPECT_NE(ranOn.load(), std::thread::id{});
    EXPECT_NE(ranOn.load(), std::this_thread::get_id());

    ShellMenu menu(ops());
    ShellMenuSync sync([&] { menu.sync(); });
    sync.start();
    sync.stop();
    EXPECT_TRUE(installed());
}

} // namespace
} // namespace tarvikvx::desktop
