/*
 * Table tests for choosing an artifact kind from the inputs of a running build, for the installer
 * file name, auto-install flag and relaunch target of each kind, and for encoding and parsing the
 * update job. The first test creates a real file on a Debian-style path inside a temp dir, plus a
 * symlink to its folder, so some cases depend on what is on disk. The job test checks the exact
 * encoded text, a round trip, and how a parse treats odd keys, missing fields and bad input.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.hpp"
#include "update/job.hpp"
#include "update/kinds.hpp"

namespace tarvikvx::update {
namespace {

TEST(ArtifactKind, ChosenFromWhereTheBuildRuns)
{
    const testsupport::TempDir dir;
    const auto deb = dir.path() / "usr/lib/tarvikvx-helper/tarvikvx-helper";
    std::filesystem::create_directories(deb.parent_path());
    {
        // Writes one byte so the file exists; the block closes the stream before the link is made.
        std::ofstream(deb) << "x";
    }
    const auto link = dir.path() / "bin-link";
    // The link points at the folder, so link / "tarvikvx-helper" reaches the same file by another
    // path.
    std::filesystem::create_symlink(deb.parent_path(), link);

    struct Case {
        const char* name;
        KindInputs in;
        std::string want;
    };
    // The Debian kind is expected whether the path is given directly or through the link, and even
    // when a non-empty AppImage path is also present; build folders, an empty path and the last
    // case all fall back to "manual".
    const std::vector<Case> cases{
        {"macOS", {true, false, "/x", deb, ""}, "macos-pkg"},
        {"installed by the Debian package", {false, true, deb, deb, ""}, "linux-amd64-deb"},
        {"setting through a link", {false, true, deb, link / "tarvikvx-helper", ""}, "linux-amd64-deb"},
        {"Debian path wins over an inherited APPIMAGE",
         {false, true, deb, deb, "/home/u/Other.AppImage"},
         "linux-amd64-deb"},
        {"AppImage",
         {false, true, "/tmp/.mount_Tarvi/usr/bin/tarvikvx-helper", deb, "/home/u/Tarvi.AppImage"},
         "linux-x86_64-appimage"},
        {"build folder", {false, true, "/work/build/tarvikvx-helper", deb, ""}, "manual"},
        {"unknown executable", {false, true, "", deb, ""}, "manual"},
        {"other processor", {false, false, deb, deb, "/home/u/Tarvi.AppImage"}, "manual"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseArtifactKind(c.in), c.want) << c.name;
}

TEST(ArtifactKind, NamesRelaunchAndAutoInstall)
{
    const std::string withImage = "/home/u/Tarvi.AppImage";
    const std::string none;
    struct Case {
        std::string kind;
        std::string file;
        bool autoInstall;
        std::string relaunch;        // running from an AppImage
        std::string relaunchNoImage; // without
    };
    const std::string self = "/opt/tarvi/tarvikvx-helper";
    // The AppImage kind is the only one whose relaunch target differs with and without an image;
    // the msi kinds and "manual" relaunch self, while macos-pkg, deb and rpm relaunch fixed
    // install paths.
    const std::vector<Case> cases{
        {"windows-x64-msi", "pkg.msi", true, self, self},
        {"windows-x86-msi", "pkg.msi", true, self, self},
        {"macos-pkg", "pkg.pkg", false, "/Applications/TarviKvxHelper.app/Contents/MacOS/TarviKvxHelper",
         "/Applications/TarviKvxHelper.app/Contents/MacOS/TarviKvxHelper"},
        {"linux-amd64-deb", "pkg.deb", false, "/usr/lib/tarvikvx-helper/tarvikvx-helper",
         "/usr/lib/tarvikvx-helper/tarvikvx-helper"},
        {"linux-x86_64-rpm", "pkg.rpm", false, "/usr/local/bin/tarvikvx-helper", "/usr/local/bin/tarvikvx-helper"},
        {"linux-x86_64-appimage", "pkg.appimage", true, "/home/u/Tarvi.AppImage", self},
        {"manual", "", false, self, self},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updateInstallerName(c.kind), c.file) << c.kind;
        EXPECT_EQ(shouldAutoInstall(c.kind), c.autoInstall) << c.kind;
        EXPECT_EQ(updateRelaunchTarget(c.kind, self, withImage), c.relaunch) << c.kind;
        EXPECT_EQ(updateRelaunchTarget(c.kind, self, none), c.relaunchNoImage) << c.kind;
    }
}

TEST(UpdateJob, RoundTripAndLenientReading)
{
    // The relaunch path contains <, > and & to check how they are escaped.
    updateJob job{31443, "linux-x86_64-appimage", "/tmp/d/pkg.appimage", "/home/u/A<b>&.AppImage",
                  true,  "/tmp/d/update.log"};
    const std::string text = encodeUpdateJob(job);
    EXPECT_EQ(
        text,
        "{\n  \"port\": 31443,\n  \"kind\": \"linux-x86_64-appimage\",\n  \"installer\": \"/tmp/d/pkg.appimage\",\n"
        "  \"relaunch\": \"/home/u/A\\u003cb\\u003e\\u0026.AppImage\",\n  \"exitFirst\": true,\n"
        "  \"logPath\": \"/tmp/d/update.log\"\n}");
    const platform::Result<updateJob> back = parseUpdateJob(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Port, 31443);
    EXPECT_EQ(back->Relaunch, job.Relaunch);
    EXPECT_TRUE(back->ExitFirst);

    // The uppercase key "KIND" still fills Kind, the unknown "extra" is ignored, and the absent
    // fields keep their defaults.
    const platform::Result<updateJob> partial = parseUpdateJob(R"({"KIND":"macos-pkg","extra":1})");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->Kind, "macos-pkg");
    EXPECT_EQ(partial->Port, 0);
    EXPECT_EQ(partial->Installer, "");
    EXPECT_FALSE(partial->ExitFirst);

    // Rejected are empty text, text that is not JSON, a port of the wrong type, a port of 70000
    // (above 65535), and a top level that is not an object.
    for (const std::string bad : {"", "not json", R"({"port":"x"})", R"({"port":70000})", "[1]"})
        EXPECT_FALSE(parseUpdateJob(bad)) << bad;
}

} // namespace
} // namespace tarvikvx::update
