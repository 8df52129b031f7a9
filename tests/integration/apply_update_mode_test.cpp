// The executable's update-application mode, started the way the updater starts it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/helper_process.hpp"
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

// A job path that is no regular file (a device that never ends, a FIFO without a writer, links to
// them, a folder) or a file over the limit ends in the same error path at once, with nothing read.
TEST(ApplyUpdateMode, JobsThatAreNoRegularFileOrTooLargeEndAtOnce)
{
    const testsupport::TempDir dir;
    const auto fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.json");
    std::filesystem::create_symlink(fifo, dir.path() / "fifo-link.json");
    const auto large = dir.path() / "large.json";
    // Valid JSON, but one byte over the limit.
    ASSERT_TRUE(platform::fs::writeFile(large, "{}" + std::string(64 * 1024 - 1, ' '), 0644));

    struct Case {
        std::filesystem::path job;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"/dev/zero", "not a regular file"}, {dir.path() / "zero.json", "not a regular file"},
        {fifo, "not a regular file"},        {dir.path() / "fifo-link.json", "not a regular file"},
        {dir.path(), "not a regular file"},  {large, "larger than 65536 bytes"},
    };
    for (const Case& c : cases) {
        testsupport::HelperOptions o;
        o.args = {"--apply-update", c.job.string()};
        o.waitHealthy = false;
        testsupport::HelperProcess p = testsupport::HelperProcess::start(o);
        // A read without limit aborted the process; a FIFO held it for ever.
        const std::optional<int> status = p.waitExit(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value()) << c.job << " did not end";
        EXPECT_EQ(*status, 1) << c.job;
        EXPECT_EQ(p.stderrText(), "job okunamadi: read " + c.job.string() + ": " + c.reason + "\n") << c.job;
        EXPECT_FALSE(std::filesystem::exists(p.dir() / "update.log"));
    }
}

TEST(ApplyUpdateMode, KindWithoutInstallCommandFailsAndKeepsTheFiles)
{
    const testsupport::TempDir dir;
    const auto job = dir.path() / "job.json";
    const auto installer = dir.path() / "pkg";
    ASSERT_TRUE(platform::fs::writeFile(installer, "x", 0644));
    ASSERT_TRUE(platform::fs::writeFile(job,
                                        R"({"port":1,"kind":"none","installer":")" + installer.string() +
                                            R"(","logPath":")" + (dir.path() / "update.log").string() + R"("})",
                                        0644));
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
