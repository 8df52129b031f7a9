/*
 * Tests New, which builds a logger over a ring buffer. New creates the missing folders at once,
 * with mode 0755 reduced by the umask, but the log file appears only with the first entry. The
 * tests also check the entry text format, failure when a path component is a regular file, and
 * that the ring keeps entries when the file cannot be opened.
 */
#include "smartlog/file_logger.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvikvx::smartlog {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(FileLogger, CreatesTheFolderButOpensTheFileOnlyAtTheFirstEntry)
{
    TempDir tmp;
    const fs::path path = tmp.path() / "a" / "b" / "helper.log";
    auto made = New(path, NewRingBuffer(5));
    ASSERT_TRUE(made) << made.error().text();
    struct stat st{};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    // The umask can only be read by setting it, so the lambda sets 0, puts the old value back and
    // returns it.
    EXPECT_EQ(
        st.st_mode & 0777, 0755u & ~[] {
            const mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
    EXPECT_FALSE(fs::exists(path));

    made->logger->Warning("general", "Durum dosyası okunamadı", "path=/x err=y");
    made->logger->Info("startup", "Durduruldu");
    made->close();
    const std::string text = testsupport::readText(path);
    // A technical detail is appended after the message as "(technical: ...)"; the entry without
    // one ends right after the message.
    EXPECT_NE(text.find("Z WARN  [general] Durum dosyası okunamadı (technical: path=/x err=y)\n"), std::string::npos);
    EXPECT_NE(text.find("Z INFO  [startup] Durduruldu\n"), std::string::npos);
    // Both entries also reach the ring, whose capacity is 5.
    EXPECT_EQ(made->logger->ring()->Recent().size(), 2u);
}

TEST(FileLogger, FailsWhenTheFolderCannotBeCreated)
{
    TempDir tmp;
    std::ofstream(tmp.path() / "file") << "x";
    auto made = New(tmp.path() / "file" / "helper.log", NewRingBuffer(5));
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().text().find("file"), std::string::npos);
}

TEST(FileLogger, AnUnwritableFileLeavesTheRingWorking)
{
    TempDir tmp;
    const fs::path path = tmp.path() / "helper.log";
    // With a directory at the file's path, opening the file fails, but New still succeeds.
    fs::create_directory(path); // a folder where the file should be
    auto made = New(path, NewRingBuffer(5));
    ASSERT_TRUE(made);
    made->logger->Info("general", "still here");
    EXPECT_EQ(made->logger->ring()->Recent().size(), 1u);
    made->close();
}

} // namespace
} // namespace tarvikvx::smartlog
