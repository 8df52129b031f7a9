// The executable's update-application mode, started the way the updater starts it.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx {
namespace {

TEST(ApplyUpdateMode, UnreadableJobEndsWithStatusOneAndNoLog)
{
    const testsupport::TempDir dir;
    const auto job = dir.path() / "job.json";
    const auto r = platform::process::runAndWait({TARVIKVX_HELPER_EXE, "--apply-update", job.string()});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitStatus, 1);
    EXPECT_TRUE(r->output.starts_with("job okunamadi: ")) << r->output;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ApplyUpdateMode, KindWithoutInstallCommandFailsAndKeepsTheFiles)
{
    const testsupport::TempDir dir;
    const auto job = dir.path() / "job.json";
    const auto installer = dir.path() / "pkg";
    ASSERT_TRUE(platform::fs::writeFile(installer, "x", 0644));
    ASSERT_TRUE(platform::fs::writeFile(
        job, R"({"port":1,"kind":"none","installer":")" + installer.string() + R"(","logPath":")" +
                 (dir.path() / "update.log").string() + R"("})", 0644));
    const auto r = platform::process::runAndWait({TARVIKVX_HELPER_EXE, "--apply-update", job.string()});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitStatus, 1);
    const std::string log = platform::fs::readFile(dir.path() / "update.log").value_or("");
    EXPECT_TRUE(log.ends_with(" kurulum hatasi: bu paket turu icin kurulum komutu yok: none\n")) << log;
    EXPECT_TRUE(std::filesystem::exists(installer));
    EXPECT_TRUE(std::filesystem::exists(job));
}

} // namespace
} // namespace tarvikvx
