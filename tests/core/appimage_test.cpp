// Whether this process runs from an AppImage: $APPIMAGE alone is inherited by every program an
// AppImage application starts, so only an image that exists and whose mount holds the running
// executable counts.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/paths.hpp"

namespace tarvikvx {
namespace {

// The executable must lie strictly inside APPDIR, compared by path components. A mount named
// /tmp/.mount_Tarvi does not contain /tmp/.mount_Tarvi1, and neither the mount folder itself nor
// an empty path counts.
TEST(TrustedAppImage, OnlyTheImageThisExecutableRunsFrom)
{
    // The only path the existence callback reports as present, so any other APPIMAGE fails with
    // "no such file".
    const std::set<std::filesystem::path> files{"/home/u/Tarvi.AppImage"};
    struct Case {
        const char* name;
        std::string appImage;
        std::string appDir;
        std::filesystem::path executable;
        std::string reason; // empty: trusted
    };
    const std::string image = "/home/u/Tarvi.AppImage";
    const std::string mount = "/tmp/.mount_Tarvi1";
    const std::filesystem::path inside = mount + "/usr/bin/tarvikvx-helper";
    const std::vector<Case> cases{
        {"run from the image", image, mount, inside, ""},
        {"mount given with a trailing slash", image, mount + "/", inside, ""},
        {"not set", "", mount, inside, "APPIMAGE is not set"},
        {"relative", "Tarvi.AppImage", mount, inside, "APPIMAGE is not an absolute path"},
        {"no APPDIR: started by an AppImage application", image, "", "/usr/bin/tarvikvx-helper",
         "APPDIR is not set to an absolute path, so this program was not started from the image"},
        {"relative APPDIR", image, "tmp/.mount_Tarvi1", inside,
         "APPDIR is not set to an absolute path, so this program was not started from the image"},
        {"another application's mount", image, "/tmp/.mount_Other", "/usr/lib/tarvikvx-helper/tarvikvx-helper",
         "the executable does not lie inside APPDIR=/tmp/.mount_Other"},
        {"a mount whose name only begins the same", image, "/tmp/.mount_Tarvi", inside,
         "the executable does not lie inside APPDIR=/tmp/.mount_Tarvi"},
        {"the mount folder itself", image, mount, mount, "the executable does not lie inside APPDIR=" + mount},
        {"executable unknown", image, mount, "", "the executable does not lie inside APPDIR=" + mount},
        {"image deleted or never there", "/home/u/Gone.AppImage", mount, inside, "no such file"},
    };
    for (const Case& c : cases) {
        // The lambda answers existence from the set, so no real file is looked up.
        AppImageInputs in{c.appImage, c.appDir, c.executable,
                          [&](const std::filesystem::path& p) { return files.contains(p); }};
        const platform::Result<std::filesystem::path> got = trustedAppImage(in);
        if (c.reason.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            // A trusted result is the APPIMAGE value itself, unchanged.
            EXPECT_EQ(*got, c.appImage) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().text(), c.reason) << c.name;
        }
    }
}

} // namespace
} // namespace tarvikvx
