/*
 * Tests the JSON state files. writeJSONFile writes a record compactly into a private file and
 * creates missing folders; readJSONFile reads it back, matching member names ignoring case.
 * loadState and saveState wrap these two and log one warning per failure. loadPrefsStore keeps
 * prefs in memory and rewrites the whole file on each update, and markOnce creates its marker
 * once. The path helpers follow HOME and the XDG variables, and LogCapture collects logger entries
 * so warnings can be counted.
 */
#include "core/state_files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/prefs.hpp"
#include "smartlog/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;

// Returns only the permission bits. A failed stat is recorded as a test failure, and the zeroed st
// then gives 0.
mode_t modeOf(const fs::path& p)
{
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// umask can only be read by setting it, so it is set to 0 and the old value is put straight back.
mode_t umaskValue()
{
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

TEST(WriteJSONFile, WritesCompactPrivateFileInNewFoldersAndReplacesWhole)
{
    TempDir tmp;
    const fs::path path = tmp.path() / "a" / "b" / "settings.json";
    ASSERT_TRUE(writeJSONFile(path, userPrefs{.TelemetryOff = true}));
    // Both fields are written even though only one was set, with no spaces between tokens.
    EXPECT_EQ(testsupport::readText(path), R"({"telemetryOff":true,"shellMenuOff":false})");
    // The file gets exactly 0600 whatever the umask. The new folder gets 0755 minus the umask:
    // umask 022 leaves 0755, and umask 077 leaves 0700.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0755u & ~umaskValue());
    EXPECT_FALSE(fs::exists(fs::path(path.string() + ".tmp")));

    // A stale .tmp from an earlier failed save is simply overwritten.
    std::ofstream(path.string() + ".tmp") << "garbage that is longer than the record";
    ::chmod((path.string() + ".tmp").c_str(), 0644);
    // The stale .tmp is longer than the new record and has mode 0644. The result has no leftover
    // bytes and the file still ends at 0600.
    ASSERT_TRUE(writeJSONFile(path, userPrefs{.ShellMenuOff = true}));
    EXPECT_EQ(testsupport::readText(path), R"({"telemetryOff":false,"shellMenuOff":true})");
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(WriteJSONFile, FailsWhenTheFolderCannotBeMade)
{
    TempDir tmp;
    std::ofstream(tmp.path() / "blocker") << "x";
    // blocker is a regular file, so a folder cannot be created under it.
    EXPECT_FALSE(writeJSONFile(tmp.path() / "blocker" / "s.json", userPrefs{}));
}

TEST(ReadJSONFile, CaseInsensitiveUnknownMembersIgnoredAndErrorsReported)
{
    TempDir tmp;
    const fs::path path = tmp.path() / "settings.json";
    // Upper-case and mixed-case names are matched, and the unknown member "other" is skipped.
    std::ofstream(path) << R"({"TELEMETRYOFF":true,"ShellMenuOff":true,"other":1})";
    userPrefs p;
    ASSERT_TRUE(readJSONFile(path, p));
    // The braces fill TelemetryOff first and then ShellMenuOff.
    EXPECT_EQ(p, (userPrefs{true, true}));

    std::ofstream(path, std::ios::trunc) << R"({"telemetryOff":"yes"})";
    // A string where a bool belongs is an error. Unlike loadState, readJSONFile also reports a
    // missing file as an error.
    EXPECT_FALSE(readJSONFile(path, p));
    EXPECT_FALSE(readJSONFile(tmp.path() / "missing.json", p));
}

TEST(LoadState, MissingIsSilentBrokenIsOneWarningUnwritableIsOneWarning)
{
    TempDir tmp;
    LogCapture log;
    userPrefs p;
    loadState(tmp.path() / "missing.json", p);
    EXPECT_TRUE(log.entries().empty());

    const fs::path broken = tmp.path() / "broken.json";
    std::ofstream(broken) << R"({"telemetryOff":tr)";
    loadState(broken, p);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].Level, "warning");
    EXPECT_EQ(log.entries()[0].Category, "general");
    EXPECT_EQ(log.entries()[0].UserMessage, "Durum dosyası okunamadı");
    // The technical text is "path=<path> err=" followed by the error.
    EXPECT_TRUE(log.entries()[0].Technical.starts_with("path=" + broken.string() + " err="));

    std::ofstream(tmp.path() / "blocker") << "x";
    // Saving under a regular file logs one more warning with its own user message.
    saveState(tmp.path() / "blocker" / "s.json", p);
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_EQ(log.entries()[1].UserMessage, "Durum dosyası yazılamadı");
    EXPECT_TRUE(
        log.entries()[1].Technical.starts_with("path=" + (tmp.path() / "blocker" / "s.json").string() + " err="));
}

TEST(PrefsStore, TruncatedFileGivesDefaultsAndTheNextChangeRewritesItWhole)
{
    TempDir tmp;
    LogCapture log;
    const fs::path path = tmp.path() / "settings.json";
    std::ofstream(path) << R"({"telemetryOff":true,"shellMenuOff":tr)";
    // The truncated file yields the defaults and exactly one warning, and the store stays usable.
    const auto store = loadPrefsStore(path);
    EXPECT_EQ(store->get(), userPrefs{});
    EXPECT_EQ(log.entries().size(), 1u);

    // update applies the change and then writes the whole record, replacing the broken file;
    // reloading gives the same value.
    store->update([](userPrefs& p) { p.ShellMenuOff = true; });
    EXPECT_EQ(store->get(), (userPrefs{false, true}));
    EXPECT_EQ(testsupport::readText(path), R"({"telemetryOff":false,"shellMenuOff":true})");
    EXPECT_EQ(loadPrefsStore(path)->get(), (userPrefs{false, true}));
}

TEST(PrefsStore, ConcurrentUpdatesAllLandAndTheFileHoldsTheLastWholeRecord)
{
    TempDir tmp;
    const fs::path path = tmp.path() / "settings.json";
    const auto store = loadPrefsStore(path);
    {
        // A jthread joins when it goes out of scope, so all 80 updates finish before the checks
        // below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&store, t] {
                for (int i = 0; i < 20; ++i)
                    store->update([&](userPrefs& p) {
                        // Threads 0 and 2 flip TelemetryOff and threads 1 and 3 flip ShellMenuOff.
                        // A single lost update would leave an odd count, and that field would end
                        // true.
                        if (t % 2 == 0)
                            p.TelemetryOff = !p.TelemetryOff;
                        else
                            p.ShellMenuOff = !p.ShellMenuOff;
                    });
            });
    }
    // 40 flips each: both back to false, and the file agrees with memory.
    EXPECT_EQ(store->get(), userPrefs{});
    // The file must hold the final whole record, not one written by an earlier, overtaken update.
    EXPECT_EQ(testsupport::readText(path), R"({"telemetryOff":false,"shellMenuOff":false})");
}

TEST(MarkOnce, TrueOnlyForTheCallThatCreatesTheMarker)
{
    TempDir tmp;
    const fs::path marker = tmp.path() / "state" / ".first_run";
    // The missing "state" folder is created, and the marker is an empty file with mode 0666 minus
    // the umask, for example 0644 under umask 022.
    EXPECT_TRUE(markOnce(marker));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
    EXPECT_EQ(modeOf(marker), 0666u & ~umaskValue());
    // The marker's existence is the only state: a second call gives false, and after removal the
    // next call gives true again.
    EXPECT_FALSE(markOnce(marker));
    fs::remove(marker);
    EXPECT_TRUE(markOnce(marker));

    std::ofstream(tmp.path() / "blocker") << "x";
    // When the folder cannot be made, markOnce returns false and does not fail in any other way.
    EXPECT_FALSE(markOnce(tmp.path() / "blocker" / ".first_run"));
}

TEST(StatePaths, FollowXdgDataHomeAndHome)
{
    // The getenv results are copied into strings because setenv may invalidate those pointers. The
    // pointers are still tested against null at the end, to decide between restoring and
    // unsetting.
    const char* oldHome = std::getenv("HOME");
    const char* oldData = std::getenv("XDG_DATA_HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedData = oldData ? oldData : "";

    ::setenv("HOME", "/home/kullanici", 1);
    ::unsetenv("XDG_DATA_HOME");
    // With XDG_DATA_HOME unset, the state folder is $HOME/.local/share/TarviKvx.
    EXPECT_EQ(helperStateDir(), "/home/kullanici/.local/share/TarviKvx");
    EXPECT_EQ(settingsPath(), "/home/kullanici/.local/share/TarviKvx/settings.json");
    EXPECT_EQ(firstRunMarkerPath(), "/home/kullanici/.local/share/TarviKvx/.first_run");
    ::setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(helperStateDir(), "/data/TarviKvx");
    ::setenv("XDG_DATA_HOME", "data", 1);
    // A relative XDG_DATA_HOME is ignored, and the HOME fallback applies.
    EXPECT_EQ(helperStateDir(), "/home/kullanici/.local/share/TarviKvx");

    TempDir tmp;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // IsFirstRun uses the marker under the data folder: it is true on the call that creates it and
    // false afterwards.
    EXPECT_TRUE(IsFirstRun());
    EXPECT_FALSE(IsFirstRun());
    EXPECT_TRUE(fs::exists(tmp.path() / "TarviKvx" / ".first_run"));

    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
    oldData ? ::setenv("XDG_DATA_HOME", savedData.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
}

TEST(StatePaths, LogFileFollowsXdgStateHomeAndHome)
{
    const char* oldHome = std::getenv("HOME");
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedState = oldState ? oldState : "";

    ::setenv("HOME", "/home/kullanici", 1);
    ::setenv("XDG_STATE_HOME", "/srv/state", 1);
    // The log file goes under XDG_STATE_HOME when that is absolute, and otherwise under
    // $HOME/.local/state.
    EXPECT_EQ(logFilePath(), "/srv/state/TarviKvx/helper.log");
    ::setenv("XDG_STATE_HOME", "relative/state", 1); // not absolute: ignored
    EXPECT_EQ(logFilePath(), "/home/kullanici/.local/state/TarviKvx/helper.log");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(logFilePath(), "/home/kullanici/.local/state/TarviKvx/helper.log");

    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
    oldState ? ::setenv("XDG_STATE_HOME", savedState.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
}

} // namespace
} // namespace tarvikvx
