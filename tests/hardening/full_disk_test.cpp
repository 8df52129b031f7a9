// On a real full disk (a small tmpfs, filled up): a failed save leaves no temporary file behind and
// the old file intact, a log line is either whole or starts on a fresh line, and the file-manager
// caches are not rebuilt over entries that could not be written.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/linux_entries.hpp"
#include "platform/fs.hpp"
#include "smartlog/rotating_writer.hpp"
#include "support/full_disk.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx {
namespace {

namespace fs = std::filesystem;
using testsupport::SmallDisk;

// A non-empty skipped text means the full disk could not be set up, and the test is skipped.
// Otherwise failure holds the first broken expectation, and an empty string means every check
// passed.
void expectRan(const testsupport::FullDiskRun& run)
{
    if (!run.skipped.empty())
        GTEST_SKIP() << run.skipped;
    EXPECT_EQ(run.failure, "");
}

TEST(FullDisk, AFailedSaveLeavesTheOldFileAndNoTemporaryFile)
{
    // The lambda returns an empty string when every step behaved, and otherwise a description of
    // the first step that did not.
    expectRan(testsupport::onFullDisk([](const SmallDisk& disk) -> std::string {
        const fs::path state = disk.root() / "settings.json";
        // A first save, made while there is space, sets the content that a failed save must leave
        // untouched.
        if (!platform::fs::writeFileAtomic(state, R"({"old":true})"))
            return "the first save failed on an empty disk";
        disk.fill();
        if (platform::fs::writeFileAtomic(state, std::string(64 * 1024, 'n')))
            return "a save on a full disk reported success";
        // A failed save must leave no settings.json.tmp beside the target.
        if (fs::exists(disk.root() / "settings.json.tmp"))
            return "settings.json.tmp was left behind";
        if (testsupport::readText(state) != R"({"old":true})")
            return "the old file changed: " + testsupport::readText(state);
        return "";
    }));
}

TEST(FullDisk, ALogLineCutByTheFullDiskIsTakenBackAndTheNextOneStartsOnItsOwnLine)
{
    expectRan(testsupport::onFullDisk([](const SmallDisk& disk) -> std::string {
        const fs::path log = disk.root() / "helper.log";
        smartlog::RotatingWriter writer(log);
        const std::string first = "first line\n";
        if (!writer.write(first))
            return "the first line failed on an empty disk";
        disk.fill(); // the log file's own page still has room for part of a long line
        // The 20000-byte line must be reported as failed. After space returns, the file must hold
        // only the first line and the new one, so the bytes that did get written were removed.
        if (writer.write(std::string(20000, 'x') + "\n"))
            return "a long line on a full disk reported success";
        disk.release();
        if (!writer.write("after the disk was freed\n"))
            return "a line after the space came back failed";
        writer.close();
        const std::string text = testsupport::readText(log);
        if (text != first + "after the disk was freed\n")
            return "log text: " + text.substr(0, 200);
        return "";
    }));
}

TEST(FullDisk, ALogThatEndsInsideALineGetsTheNextEntryOnAFreshLine)
{
    // What a process cut off in the middle of a line leaves behind.
    expectRan(testsupport::onFullDisk([](const SmallDisk& disk) -> std::string {
        const fs::path log = disk.root() / "helper.log";
        // The file ends mid-line with no newline, and the writer must put the next entry on a line
        // of its own.
        std::ofstream(log, std::ios::binary) << "whole\ncut in the midd";
        smartlog::RotatingWriter writer(log);
        if (!writer.write("next\n"))
            return "the write failed";
        writer.close();
        const std::string text = testsupport::readText(log);
        return text == "whole\ncut in the midd\nnext\n" ? "" : "log text: " + text;
    }));
}

TEST(FullDisk, FileManagerCachesAreNotRebuiltOverEntriesThatWereNotWritten)
{
    expectRan(testsupport::onFullDisk([](const SmallDisk& disk) -> std::string {
        const desktop::LinuxPlaces places{disk.root() / "applications", disk.root() / "mime",
                                          disk.root() / "kio/servicemenus", disk.root() / "autostart"};
        for (const fs::path& folder : {places.applications, places.mimeDatabase / "packages", places.serviceMenus})
            fs::create_directories(folder);
        std::vector<std::string> ran;
        desktop::Tools tools;
        // Every tool counts as found, and run only records argv[0] and returns an empty result.
        // The test sees which cache tools would run without running any.
        tools.found = [](std::string_view) { return true; };
        tools.run = [&](const std::vector<std::string>& argv) -> platform::Result<platform::process::RunResult> {
            ran.push_back(argv.front());
            return platform::process::RunResult{};
        };
        // Filled before the first write: writing must fail, and no cache tool may run afterwards.
        disk.fill();
        if (desktop::writeLinuxShellMenu(tools, places, "/usr/bin/tarvikvx-helper"))
            return "writing the entries on a full disk reported success";
        if (!ran.empty())
            return "a cache tool ran: " + ran.front();
        disk.release();
        if (auto written = desktop::writeLinuxShellMenu(tools, places, "/usr/bin/tarvikvx-helper"); !written)
            return "writing with space failed: " + written.error().text();
        // With space, exactly two tools run, in this order. The failure text reports only how many
        // ran.
        if (ran != std::vector<std::string>{"update-mime-database", "update-desktop-database"})
            return "tools run with space: " + std::to_string(ran.size());
        return "";
    }));
}

} // namespace
} // namespace tarvikvx
