// Driver loading of the real executable: a SoftHSM2 token named in Pkcs11LibPaths is loaded before the
// port opens, logged as the custom driver, and counted by /api/status.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "build_settings.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/text_search.hpp"

namespace tarvikvx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kP11KitModules = "/usr/share/p11-kit/modules";

// The module path that the system's p11-kit file announces for SoftHSM, so that the configured path and
// the announced one are the same driver; the build's module path when there is no such file.
std::string softHsmPathAsAnnounced()
{
    std::ifstream in(fs::path(kP11KitModules) / "softhsm2.module");
    std::string line;
    while (std::getline(in, line)) {
        const auto m = testsupport::matchWhole(line, R"(^\s*module\s*:\s*(\S+)\s*$)");
        if (m && fs::path((*m)[1]).is_absolute())
            return (*m)[1];
    }
    return testsupport::softHsmSystemModule();
}

// The module file OpenSC's package installs; its "module:" line is a bare file name that p11-kit (and
// the helper) resolve against p11-kit's module folder.
constexpr const char* kOpenScModuleFile = "opensc-pkcs11.module";

bool openScAnnounced() { return fs::exists(fs::path(kP11KitModules) / kOpenScModuleFile); }

// Card modules announced on this machine besides SoftHSM and OpenSC would be loaded too and change the
// counts.
bool onlyKnownModulesAnnounced()
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kP11KitModules, ec)) {
        const std::string name = entry.path().filename().string();
        if (name != "softhsm2.module" && name != kOpenScModuleFile && name.find("p11-kit-trust") == std::string::npos)
            return false;
    }
    return true;
}

// Any other name of SoftHSM's module file (the package's compatibility link, or the file itself).
std::vector<std::string> softHsmOtherNames(const std::string& announced)
{
    std::vector<std::string> names;
    for (const std::string& candidate :
         {testsupport::softHsmSystemModule(), std::string("/usr/lib/softhsm/libsofthsm2.so")}) {
        std::error_code ec;
        if (!candidate.empty() && candidate != announced && fs::equivalent(candidate, announced, ec) &&
            std::find(names.begin(), names.end(), candidate) == names.end())
            names.push_back(candidate);
    }
    return names;
}

// The configured module is also announced by the system's p11-kit file: under the same name or under
// another name of the same file, it is one driver with one reader, never two.
TEST(DriversOverHttp, SoftHsmInConfigIsTheOneLoadedDriverWithOneReader)
{
    if (testsupport::softHsmSystemModule().empty())
        GTEST_SKIP() << "SoftHSM2 is not installed";
    if (!onlyKnownModulesAnnounced())
        GTEST_SKIP() << "other PKCS #11 card modules are announced on this machine";
    // OpenSC, when installed, is found too; it sees no token here (no reader service runs).
    const int drivers = openScAnnounced() ? 2 : 1;

    testsupport::TempDir dir;
    testsupport::SoftHsm hsm(dir.path() / "hsm");
    const auto ca = testsupport::TestCA::create("Driver Test Root");
    hsm.addToken("KART", "1234", ca, "TEST KULLANICI");
    const std::string announced = softHsmPathAsAnnounced();
    std::vector<std::string> modules{announced};
    for (std::string& other : softHsmOtherNames(announced))
        modules.push_back(std::move(other));

    for (const std::string& module : modules) {
        SCOPED_TRACE(module);
        auto helper = testsupport::HelperProcess::start(
            {.appsettings = R"({"TarviKvxService":{"Port":{PORT},"Pkcs11LibPaths":[")" + module + R"("]}})",
             .env = {{"SOFTHSM2_CONF", hsm.conf().string()}}});

        const auto status = testsupport::httpRequest(helper.port(), "GET", "/api/status");
        EXPECT_EQ(status.status, 200);
        EXPECT_NE(status.body.find(R"("vendorsLoaded":)" + std::to_string(drivers) + R"(,"readerCount":1,)"),
                  std::string::npos)
            << status.body;

        const auto vendors = testsupport::httpRequest(helper.port(), "GET", "/api/vendors");
        EXPECT_NE(vendors.body.find(R"("id":"custom-0")"), std::string::npos) << vendors.body;
        EXPECT_EQ(vendors.body.find(R"("name":"Özel: libsofthsm2.so")"),
                  vendors.body.rfind(R"("name":"Özel: libsofthsm2.so")"))
            << vendors.body;
        const auto readers = testsupport::httpRequest(helper.port(), "GET", "/api/readers");
        EXPECT_EQ(readers.body.find(R"("label":"KART")"), readers.body.rfind(R"("label":"KART")")) << readers.body;
        EXPECT_NE(readers.body.find(R"("label":"KART")"), std::string::npos) << readers.body;

        EXPECT_EQ(helper.stop(), 0);
        const std::string log = helper.logText();
        const auto scanned = log.find("6 vendor taranıyor, " + std::to_string(drivers) + " sürücü diskte bulundu");
        const auto loaded = log.find("Özel: " + fs::path(module).filename().string() + " sürücüsü yüklendi");
        const auto total = log.find("Toplam aktif sürücü: " + std::to_string(drivers));
        const auto listening = log.find("HTTP sunucu çalışıyor");
        ASSERT_NE(scanned, std::string::npos) << log;
        ASSERT_NE(loaded, std::string::npos) << log;
        ASSERT_NE(total, std::string::npos) << log;
        ASSERT_NE(listening, std::string::npos) << log;
        // The drivers load before the port opens.
        EXPECT_LT(scanned, loaded);
        EXPECT_LT(loaded, total);
        EXPECT_LT(total, listening);
    }
}

// What `./run` does on a Linux desktop with OpenSC installed from its package: the helper, started
// without any configured driver, finds OpenSC through the distribution's p11-kit module file and loads it.
TEST(DriversOverHttp, OpenScInstalledFromItsPackageIsFoundAndLoaded)
{
    if (!openScAnnounced())
        GTEST_SKIP() << "OpenSC is not installed";
    const fs::path module = fs::path(build::kP11KitModulePath) / "opensc-pkcs11.so";
    if (!fs::exists(module))
        GTEST_SKIP() << "no OpenSC module in p11-kit's module folder " << build::kP11KitModulePath;

    auto helper = testsupport::HelperProcess::start({.appsettings = testsupport::kSettingsOnFreePort});
    const auto vendors = testsupport::httpRequest(helper.port(), "GET", "/api/vendors");
    EXPECT_NE(vendors.body.find(R"("name":"Özel: opensc-pkcs11.so","path":")" + module.string() + R"(","loaded":true)"),
              std::string::npos)
        << vendors.body;
    EXPECT_EQ(helper.stop(), 0);
    const std::string log = helper.logText();
    EXPECT_NE(log.find("Özel: opensc-pkcs11.so sürücüsü algılandı (technical: path=" + module.string() + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Özel: opensc-pkcs11.so sürücüsü yüklendi"), std::string::npos) << log;
}

} // namespace
} // namespace tarvikvx
