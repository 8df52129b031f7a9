// The AppImage update from the check to the relaunch, with the real executable in its
// update-application mode doing the replacement.

#include <unistd.h>

#include "platform/process.hpp"
#include "support/http_client.hpp"
#include "updater_fixture.hpp"

namespace tarvikvx::update {
namespace {

using testing::fileMode;
using testing::waitFor;

class AppImageUpdate : public testing::UpdaterFixture {};

// The new image is a shell script that writes the marker file, so the marker's existence proves
// the replaced image was started.
TEST_F(AppImageUpdate, ReplacesTheImageAndStartsIt)
{
    const std::filesystem::path image = tmp_.path() / "Tarvi KVX Helper.AppImage";
    const std::filesystem::path marker = tmp_.path() / "relaunched";
    ASSERT_TRUE(platform::fs::writeFile(image, "old image", 0755));
    const std::string newImage = "#!/bin/sh\necho started > '" + marker.string() + "'\n";

    kind_ = "linux-x86_64-appimage";
    appImage_ = image.string();
    selfPath_ = TARVIKVX_HELPER_EXE;
    publish("1.0.7", {{"linux-x86_64-appimage", {newImage}}});
    UpdaterOps o = ops();
    // Only start is swapped for the real detached start, so the helper executable itself runs the
    // job and replaces the image.
    o.start = platform::process::startDetached; // the real update-application process
    Config cfg;
    cfg.Port = testsupport::freePort();
    Updater u(cfg, signer_.publicKeyHex(), o);

    u.CheckNow();
    // CheckNow starts the apply process, leaves the updater in the installing state and makes
    // exactly one exit request.
    EXPECT_EQ(u.fields().state, "installing");
    EXPECT_EQ(exits(), 1); // the helper would end here and free its port
    // The job folder is the downloaded installer's parent, and the apply process writes update.log
    // there.
    const std::filesystem::path folder = std::filesystem::path(u.fields().installerPath).parent_path();
    const std::filesystem::path log = folder / "update.log";

    // On a timeout the log is printed to show how far the apply got.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker); }))
        << platform::fs::readFile(log).value_or("<no log>");
    ASSERT_TRUE(
        waitFor([&] { return platform::fs::readFile(log).value_or("").find("apply bitti") != std::string::npos; }));
    // The image holds the new bytes with mode 0755, and the temporary .new file, the downloaded
    // package and the job file are all gone.
    EXPECT_EQ(platform::fs::readFile(image).value_or(""), newImage);
    EXPECT_EQ(fileMode(image), 0755u);
    EXPECT_FALSE(std::filesystem::exists(image.string() + ".new"));
    EXPECT_FALSE(std::filesystem::exists(folder / "pkg.appimage"));
    EXPECT_FALSE(std::filesystem::exists(folder / "job.json"));
    const std::string text = platform::fs::readFile(log).value_or("");
    // The leading space follows the time stamp that starts each log line.
    EXPECT_NE(text.find(" apply baslangic kind=linux-x86_64-appimage installer=" + (folder / "pkg.appimage").string()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" kurulum tamam\n"), std::string::npos) << text;
    // No warning line appears, such as the one written when the helper's port stays taken.
    EXPECT_EQ(text.find("uyari"), std::string::npos) << text;
}

} // namespace
} // namespace tarvikvx::update
