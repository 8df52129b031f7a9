/*
 * Tests RotatingWriter: backup naming and parsing, the mode of new files, and rotation before a
 * write that would pass the size limit. Other tests cover refusing over-limit pieces, pruning
 * backups by count and by age, and whole lines under concurrent writers. Time comes from
 * ManualClock, whose atomic time point is shared between the test and the functor handed to the
 * writer, because the writer's clean-up thread reads it concurrently. The tests call
 * waitForCleanup before looking at backups, since pruning happens on that thread.
 */
#include "smartlog/rotating_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvikvx::smartlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testsupport::TempDir;

void writeAll(const fs::path& p, const std::string& s)
{
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// Returns every entry except the live log, including unrelated files such as notes.txt.
std::set<std::string> backupNames(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name != "helper.log")
            out.insert(name);
    }
    return out;
}

// Keeps only the permission bits. EXPECT reports the path if stat fails, and the function then
// returns the zeroed mode.
mode_t modeOf(const fs::path& p)
{
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// 2024-03-01T08:15:30.123Z
system_clock::time_point sampleTime()
{
    return sys_days{year{2024} / 3 / 1} + hours{8} + minutes{15} + seconds{30} + milliseconds{123};
}

// A clock the test moves on; the writer's clean-up thread reads it at the same time.
struct ManualClock {
    // A shared_ptr keeps the atomic alive for functors copied out by fn(), and lets them see every
    // advance().
    std::shared_ptr<std::atomic<system_clock::time_point>> now =
        std::make_shared<std::atomic<system_clock::time_point>>(sampleTime());
    RotatingWriter::Clock fn() const
    {
        return [n = now] { return n->load(); };
    }
    system_clock::time_point get() const { return now->load(); }
    // Readers see either the old or the new time point, never a torn value.
    void advance(system_clock::duration d) const { now->store(now->load() + d); }
};

TEST(RotatingWriter, BackupNamesCarryTheUtcRotationTimeAndParseBack)
{
    const fs::path log = "/var/log/x/helper.log";
    // A backup sits beside the log and is named stem, a dash, the UTC rotation stamp with
    // milliseconds, then the original extension.
    EXPECT_EQ(RotatingWriter::backupPath(log, sampleTime()), "/var/log/x/helper-2024-03-01T08-15-30.123.log");
    EXPECT_EQ(RotatingWriter::backupPath(log, sys_days{year{2024} / 12 / 31}),
              "/var/log/x/helper-2024-12-31T00-00-00.000.log");
    EXPECT_EQ(RotatingWriter::backupTime(log, "helper-2024-03-01T08-15-30.123.log"), sampleTime());
    // backupTime rejects the live log, another extension, another stem, colons in the time, and
    // fractions of two or four digits.
    for (const char* notOurs : {"helper.log", "helper-2024-03-01T08-15-30.123.txt", "other-2024-03-01T08-15-30.123.log",
                                "helper-2024-03-01T08:15:30.123.log", "helper-2024-03-01T08-15-30.12.log",
                                "helper-2024-03-01T08-15-30.1234.log"})
        EXPECT_FALSE(RotatingWriter::backupTime(log, notOurs)) << notOurs;
}

TEST(RotatingWriter, NewFileIsPrivateAndAppendsAcrossReopen)
{
    TempDir tmp;
    const fs::path log = tmp.path() / "logs" / "helper.log";
    {
        RotatingWriter w(log);
        ASSERT_TRUE(w.write("one\n"));
        w.close();
    }
    // A newly created log gets mode 0600; opening it again appends rather than truncating.
    EXPECT_EQ(modeOf(log), 0600u);
    RotatingWriter w(log);
    ASSERT_TRUE(w.write("two\n"));
    EXPECT_EQ(testsupport::readText(log), "one\ntwo\n");
    EXPECT_TRUE(backupNames(log.parent_path()).empty());
}

TEST(RotatingWriter, RotatesBeforeAWriteThatWouldPassTheLimitKeepingTheOldMode)
{
    TempDir tmp;
    const fs::path log = tmp.path() / "helper.log";
    ManualClock clock;
    RotatingWriter w(log, RotationSettings{.maxSize = 10}, clock.fn());
    ASSERT_TRUE(w.write("12345"));
    // The limit is inclusive: 5 + 5 = 10 equals maxSize, so no rotation happens. One more byte
    // would make 11, so the next write rotates first.
    ASSERT_TRUE(w.write("67890")); // exactly at the limit: still one file
    EXPECT_TRUE(backupNames(tmp.path()).empty());
    ::chmod(log.c_str(), 0640);
    ASSERT_TRUE(w.write("X"));
    w.waitForCleanup();
    EXPECT_EQ(backupNames(tmp.path()), std::set<std::string>{"helper-2024-03-01T08-15-30.123.log"});
    EXPECT_EQ(testsupport::readText(tmp.path() / "helper-2024-03-01T08-15-30.123.log"), "1234567890");
    EXPECT_EQ(testsupport::readText(log), "X");
    // After the chmod to 0640, the fresh log after rotation has 0640 rather than 0600.
    EXPECT_EQ(modeOf(log), 0640u);
}

TEST(RotatingWriter, AnOversizedFileAtStartIsRotatedAtTheFirstWrite)
{
    TempDir tmp;
    const fs::path log = tmp.path() / "helper.log";
    // 5 MiB is exactly the default limit, as the default-limit test shows, so adding six more
    // bytes triggers a rotation.
    writeAll(log, std::string(5 * 1024 * 1024, 'a'));
    ManualClock clock;
    RotatingWriter w(log, RotationSettings{}, clock.fn());
    ASSERT_TRUE(w.write("first\n"));
    w.waitForCleanup();
    EXPECT_EQ(testsupport::readText(log), "first\n");
    const auto backups = backupNames(tmp.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(fs::file_size(tmp.path() / *backups.begin()), 5u * 1024 * 1024);
}

TEST(RotatingWriter, RefusesAPieceLargerThanTheLimitAndKeepsWorking)
{
    TempDir tmp;
    const fs::path log = tmp.path() / "helper.log";
    RotatingWriter w(log, RotationSettings{.maxSize = 8});
    // Nine bytes exceed the limit of 8, so the write is refused outright; no rotation happens and
    // later writes still work.
    EXPECT_FALSE(w.write("123456789"));
    EXPECT_TRUE(w.write("ok\n"));
    EXPECT_EQ(testsupport::readText(log), "ok\n");
}

TEST(RotatingWriter, DefaultLimitRefusesALineOverFiveMiB)
{
    TempDir tmp;
    RotatingWriter w(tmp.path() / "helper.log");
    // One byte over 5 MiB is refused; exactly 5 MiB fits into the empty file.
    EXPECT_FALSE(w.write(std::string(5 * 1024 * 1024 + 1, 'x')));
    EXPECT_TRUE(w.write(std::string(5 * 1024 * 1024, 'x')));
}

TEST(RotatingWriter, KeepsTheThreeNewestBackups)
{
    TempDir tmp;
    const fs::path log = tmp.path() / "helper.log";
    ManualClock clock;
    // With maxSize 4, every write after the first rotates. Advancing the clock by a second before
    // each write gives every backup a distinct name, predicted from the clock's current time.
    RotatingWriter w(log, RotationSettings{.maxSize = 4}, clock.fn());
    std::vector<std::string> names;
    ASSERT_TRUE(w.write("0000"));
    for (int i = 1; i <= 4; ++i) {
        clock.advance(seconds(1));
        names.push_back(RotatingWriter::backupPath(log, clock.get()).filename().string());
        ASSERT_TRUE(w.write(std::string(4, static_cast<char>('0' + i))));
        w.waitForCleanup();
    }
    // Four rotations: the first backup (content "0000") is gone.
    EXPECT_EQ(backupNames(tmp.path()), (std::set<std::string>{names[1], names[2], names[3]}));
    EXPECT_EQ(testsupport::readText(tmp.path() / names[1]), "1111");
    EXPECT_EQ(testsupport::readText(log), "4444");
}

TEST(RotatingWriter, DeletesBackupsOlderThanThirtyDaysButNotOtherFiles)
{
    TempDir tmp;
    const fs::path log = tmp.path() / "helper.log";
    ManualClock clock;
    // Backups aged 31 and 29 days fall on either side of the 30-day limit. Files with another name
    // or extension must survive.
    const auto old = RotatingWriter::backupPath(log, clock.get() - hours(24 * 31));
    const auto recent = RotatingWriter::backupPath(log, clock.get() - hours(24 * 29));
    writeAll(old, "old");
    writeAll(recent, "recent");
    writeAll(tmp.path() / "notes.txt", "keep");
    writeAll(tmp.path() / "other-2020-01-01T00-00-00.000.log", "keep");
    RotatingWriter w(log, RotationSettings{}, clock.fn());
    ASSERT_TRUE(w.write("x\n")); // the first open runs a clean-up
    w.waitForCleanup();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(tmp.path() / "notes.txt"));
    EXPECT_TRUE(fs::exists(tmp.path() / "other-2020-01-01T00-00-00.000.log"));
}

TEST(RotatingWriter, TwoRotationsInOneMillisecondKeepBothBackups)
{
    TempDir tmp;
    const fs::path log = tmp.path() / "helper.log";
    ManualClock clock;
    // The clock never moves, so both rotations share one millisecond. Both backups must survive,
    // and because the set iterates in name order, "aabb" also means the first backup's name sorts
    // before the second's.
    RotatingWriter w(log, RotationSettings{.maxSize = 2, .maxBackups = 10}, clock.fn());
    ASSERT_TRUE(w.write("aa"));
    ASSERT_TRUE(w.write("bb"));
    ASSERT_TRUE(w.write("cc"));
    w.waitForCleanup();
    std::string all;
    for (const auto& n : backupNames(tmp.path()))
        all += testsupport::readText(tmp.path() / n);
    EXPECT_EQ(all, "aabb");
}

TEST(RotatingWriter, ConcurrentWritersProduceWholeLines)
{
    TempDir tmp;
    const fs::path log = tmp.path() / "helper.log";
    {
        // 4 × 500 lines × 101 bytes is 202,000 bytes, under 1 MiB, so no rotation splits the
        // output. The jthreads, declared after w, are joined before w is destroyed.
        RotatingWriter w(log, RotationSettings{.maxSize = 1 << 20});
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&w, t] {
                const std::string line = std::string(100, static_cast<char>('a' + t)) + "\n";
                for (int i = 0; i < 500; ++i)
                    (void)w.write(line);
            });
    }
    std::ifstream in(log);
    std::string line;
    int count = 0;
    // Any interleaving would give a line that is not 100 copies of one character, or a line count
    // other than 2000.
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.size(), 100u);
        EXPECT_EQ(std::count(line.begin(), line.end(), line[0]), 100);
    }
    EXPECT_EQ(count, 2000);
}

} // namespace
} // namespace tarvikvx::smartlog
