// Driver discovery and loading over a fake folder tree.

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "card/pkcs11_discovery.hpp"
#include "card/reader_aggregator.hpp"
#include "card_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx {
namespace {

namespace fs = std::filesystem;
using cardtest::LogCapture;
using cardtest::MockModule;
using cardtest::writeFile;
using testsupport::TempDir;

// Only a lowercase "module:" line counts, and its value is trimmed of spaces and a trailing CR.
// The first such line wins. A 70 KiB line ends reading, so a module line after it is never seen,
// while one before it has already been taken.
TEST(ReadP11KitModulePath, Cases)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        const char* want;
    };
    const std::vector<Case> cases{
        {"comment_then_module", "# OpenSC\n   module:   /usr/local/lib/opensc-pkcs11.so  \ncritical: no\n",
         "/usr/local/lib/opensc-pkcs11.so"},
        {"crlf", "module: /a/b.so\r\n", "/a/b.so"},
        {"first_wins", "module: first.so\nmodule: second.so\n", "first.so"},
        {"relative_taken_as_written", "module: opensc-pkcs11.so", "opensc-pkcs11.so"},
        {"case_matters", "Module: /x.so\n", ""},
        {"no_module_line", "critical: yes\n", ""},
        {"empty_value", "module:   \n", ""},
        {"long_line_ends_reading", std::string(70 * 1024, 'x') + "\nmodule: /late.so\n", ""},
        {"long_line_after_module", "module: /early.so\n" + std::string(70 * 1024, 'x') + "\n", "/early.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, named after the case, so the traces point at distinct
        // files.
        const fs::path p = dir.path() / (std::string(c.name) + ".module");
        writeFile(p, c.content);
        EXPECT_EQ(readP11KitModulePath(p), c.want);
    }
    // A missing file gives an empty path rather than an error.
    EXPECT_EQ(readP11KitModulePath(dir.path() / "missing.module"), "");
}

// The match ignores case: "libSSH-agent.so" and "KEYRING.so" are both recognised as non-card
// modules.
TEST(IsNonCardModule, ByBaseName)
{
    EXPECT_TRUE(isNonCardModule("/usr/lib/p11-kit-trust.so"));
    EXPECT_TRUE(isNonCardModule("/usr/lib/gnome-keyring-pkcs11.so"));
    EXPECT_TRUE(isNonCardModule("/x/libSSH-agent.so"));
    EXPECT_TRUE(isNonCardModule("KEYRING.so"));
    EXPECT_FALSE(isNonCardModule("/usr/lib/opensc-pkcs11.so"));
    // Only the base name counts, not the folders.
    EXPECT_FALSE(isNonCardModule("/opt/trust/gnome/libakisp11.so"));
}

// The cleaning is purely textual: duplicate slashes collapse, "." is dropped and ".." removes the
// previous part. ".." at the root stays at the root, but in a relative path it is kept. Empty
// becomes "." and a trailing slash goes.
TEST(CleanPath, Lexical)
{
    EXPECT_EQ(cleanPath("/usr/local/lib//libakisp11.dylib"), "/usr/local/lib/libakisp11.dylib");
    EXPECT_EQ(cleanPath("/usr/./local/../local/lib/"), "/usr/local/lib");
    EXPECT_EQ(cleanPath("/../a"), "/a");
    EXPECT_EQ(cleanPath("a/../../b"), "../b");
    EXPECT_EQ(cleanPath(""), ".");
    EXPECT_EQ(cleanPath("//"), "/");
}

// Folders are read in the order given, and the missing one is skipped. Within a folder, files are
// read in name order, so b.module comes before opensc.module. Only files ending in ".module"
// count, and a folder with that ending is ignored. The trust module is filtered out, and f2's
// repeat of the OpenSC path is dropped as a duplicate.
TEST(DiscoverP11KitModules, ReadsModuleFilesInOrder)
{
    TempDir dir;
    const fs::path f1 = dir.path() / "one";
    const fs::path f2 = dir.path() / "two";
    writeFile(f1 / "opensc.module", "# comment\n  module: /usr/local/lib/opensc-pkcs11.so  \n");
    writeFile(f1 / "b.module", "module: /opt/b/libcard.so\n");
    writeFile(f1 / "p11-kit-trust.module", "module: p11-kit-trust.so\n");
    writeFile(f1 / "x.modules", "module: /never.so\n");
    writeFile(f1 / "nomodule.module", "critical: yes\n");
    fs::create_directories(f1 / "dir.module");
    writeFile(f2 / "a-again.module", "module: /usr/local/lib/opensc-pkcs11.so\n");
    writeFile(f2 / "z.module", "module: /z/libz.so\n");

    const auto found = DiscoverP11KitModules({(dir.path() / "missing").string(), f1.string(), f2.string()});
    EXPECT_EQ(found, (std::vector<std::string>{"/opt/b/libcard.so", "/usr/local/lib/opensc-pkcs11.so", "/z/libz.so"}));
}

TEST(DiscoverP11KitModules, RelativeNamesResolveAgainstTheModuleFolder)
{
    TempDir dir;
    const fs::path files = dir.path() / "modules";
    writeFile(files / "a.module", "module: opensc-pkcs11.so\n");
    writeFile(files / "b.module", "module: /lib/pkcs11/opensc-pkcs11.so\n"); // the same file, written out
    writeFile(files / "c.module", "module: sub/libx.so\n");
    writeFile(files / "d.module", "module: p11-kit-trust.so\n");
    writeFile(files / "e.module", "module: /abs/liby.so\n");

    // With module folder /lib/pkcs11, a.module resolves to the same path that b.module writes out,
    // so b is dropped as a duplicate. d is filtered as a trust module.
    EXPECT_EQ(DiscoverP11KitModules({files.string()}, "/lib/pkcs11"),
              (std::vector<std::string>{"/lib/pkcs11/opensc-pkcs11.so", "/lib/pkcs11/sub/libx.so", "/abs/liby.so"}));
    // Without a module folder (macOS) the names stay as written.
    EXPECT_EQ(
        DiscoverP11KitModules({files.string()}),
        (std::vector<std::string>{"opensc-pkcs11.so", "/lib/pkcs11/opensc-pkcs11.so", "sub/libx.so", "/abs/liby.so"}));

    // A trailing slash on the folder does not double the separator. An absolute path is kept as
    // written, and an empty name stays empty.
    EXPECT_EQ(resolveP11KitModulePath("x.so", "/m/"), "/m/x.so");
    EXPECT_EQ(resolveP11KitModulePath("/a/x.so", "/m"), "/a/x.so");
    EXPECT_EQ(resolveP11KitModulePath("", "/m"), "");
}

TEST(DiscoveryFolders, LinuxAddsTheDistributionAndUserModuleFolders)
{
    const std::vector<std::string> common{"/opt/homebrew/share/p11-kit/modules", "/usr/local/share/p11-kit/modules",
                                          "/etc/pkcs11/modules"};
    // macOS gets only the three common folders. Linux appends the distribution folder and then the
    // user's folder under .config, and a trailing slash on the home path is absorbed.
    EXPECT_EQ(defaultP11KitModuleFolders("darwin", "/Users/ayse"), common);
    std::vector<std::string> onLinux = common;
    onLinux.push_back("/usr/share/p11-kit/modules");
    onLinux.push_back("/home/ayse/.config/pkcs11/modules");
    EXPECT_EQ(defaultP11KitModuleFolders("linux", "/home/ayse/"), onLinux);
    onLinux.pop_back();
    EXPECT_EQ(defaultP11KitModuleFolders("linux", ""), onLinux); // no home: no user folder

    // The standard folders depend on the platform the tests were built for. Only on Linux does the
    // p11-kit module folder come from the build settings.
    const DiscoveryFolders standard = DiscoveryFolders::standard();
    if (standard.osKey == "linux")
        EXPECT_EQ(standard.p11KitModuleDir, std::string(build::kP11KitModulePath));
    else
        EXPECT_EQ(standard.p11KitModuleDir, "");
}

// A fake macOS tree: vendor folders and p11-kit folders under a temporary root.
class FakeTree : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path(); }
    // Every path in the fake tree is made absolute under the test's temporary root, so nothing
    // outside it is touched.
    std::string at(const std::string& rel) const { return (dir_.path() / rel).string(); }
    void touch(const std::string& rel) const { writeFile(dir_.path() / rel, "x"); }

    // The darwin key selects the two byOS folders plus AKİS's extra folder. The linux entry is
    // there to show it is ignored. Folder p11a is never created, so only p11b's module files are
    // read.
    DiscoveryFolders folders() const
    {
        DiscoveryFolders f;
        f.osKey = "darwin";
        f.vendors.byOS["darwin"] = {at("usr/local/lib"), at("opt/homebrew/lib")};
        f.vendors.byOS["linux"] = {at("usr/lib")};
        f.vendors.extra["akis"]["darwin"] = {at("Library/Akis")};
        f.p11KitModuleFolders = {at("p11a"), at("p11b")};
        return f;
    }

    TempDir dir_;
};

TEST_F(FakeTree, CatalogueCandidatesPerOS)
{
    // This uses the standard folders, not the fake ones, to pin the fixed catalogue of six vendors
    // and their candidate order. For AKİS on macOS, each byOS folder comes first, then its own
    // extra folder.
    const auto cat = vendorCatalogue(VendorFolders::standard());
    ASSERT_EQ(cat.size(), 6u);
    EXPECT_EQ(cat[0].LibraryPaths.at("darwin"),
              (std::vector<std::string>{"/usr/local/lib/libakisp11.dylib", "/opt/homebrew/lib/libakisp11.dylib",
                                        "/Library/Akis/libakisp11.dylib"}));
    EXPECT_EQ(cat[2].LibraryPaths.at("darwin")[0], "/usr/local/lib/libeTPKCS11.dylib");
    EXPECT_EQ(cat[2].LibraryPaths.at("darwin").size(), 2u);
    EXPECT_EQ(cat[4].LibraryPaths.at("linux"),
              (std::vector<std::string>{"/usr/lib/pkcs11/libgclib.so", "/usr/lib/libgclib.so", "/usr/lib64/libgclib.so",
                                        "/usr/lib/x86_64-linux-gnu/libgclib.so", "/usr/local/lib/libgclib.so"}));
    EXPECT_EQ(cat[5].LibraryPaths.at("windows"),
              (std::vector<std::string>{"C:\\Windows\\System32\\cmp11.dll", "C:\\Windows\\SysWOW64\\cmp11.dll"}));
    std::vector<std::pair<std::string, std::string>> ids;
    for (const auto& v : cat)
        ids.emplace_back(v.ID, v.Name);
    EXPECT_EQ(ids,
              (std::vector<std::pair<std::string, std::string>>{{"akis", "AKİS"},
                                                                {"safesign", "SafeSign (Athena)"},
                                                                {"etoken", "SafeNet eToken"},
                                                                {"siemens", "Siemens CardOS"},
                                                                {"gemalto", "Gemalto"},
                                                                {"cardos", "Atos CardOS"}}));
}

// The /usr/local candidate is absent, so AKİS gets the Homebrew file even though Library/Akis also
// exists. The .so file is not a macOS name for that vendor. Results follow catalogue order, not
// file order.
TEST_F(FakeTree, FirstExistingCandidateIsChosen)
{
    touch("opt/homebrew/lib/libakisp11.dylib");
    touch("Library/Akis/libakisp11.dylib");
    touch("usr/local/lib/libcmp11.dylib");
    touch("usr/local/lib/libcmp11.so"); // another OS's file name
    const auto cat = vendorCatalogue(folders().vendors);
    const auto found = DetectAvailableVendors(cat, {}, "darwin");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].Vendor.ID, "akis");
    EXPECT_EQ(found[0].LibraryPath, at("opt/homebrew/lib/libakisp11.dylib"));
    EXPECT_EQ(found[1].Vendor.ID, "cardos");
}

// A configured path becomes vendor "custom-N", where N is its index in the list. Empty and missing
// entries are skipped. A path that names an already-claimed file, whether through "//", "..", or a
// symbolic link, is dropped. The kept path is reported as written.
TEST_F(FakeTree, ConfiguredPathsBecomeCustomVendorsByPosition)
{
    touch("usr/local/lib/libakisp11.dylib");
    touch("opt/x/libb.dylib");
    touch("opt/y/libc.so");
    const auto cat = vendorCatalogue(folders().vendors);
    const std::vector<std::string> paths{
        "",                                                   // 0: empty
        at("opt/x/missing.dylib"),                            // 1: missing
        at("opt/x/libb.dylib"),                               // 2: custom-2
        root().string() + "/usr/local/lib//libakisp11.dylib", // 3: AKİS's file, already claimed
        at("opt/x/../x/libb.dylib"),                          // 4: libb again
        at("opt/y/libc.so"),                                  // 5: custom-5 (e.g. from p11-kit)
        at("lib/libb-link.dylib"),                            // 6: a link to libb: the same file
        at("lib/akis-link.dylib"),                            // 7: a link to AKİS's file
    };
    fs::create_directories(root() / "lib");
    fs::create_symlink(at("opt/x/libb.dylib"), paths[6]);
    // The relative link target is resolved against the link's own folder, lib/, and so reaches
    // AKİS's file.
    fs::create_symlink("../usr/local/lib/libakisp11.dylib", paths[7]);
    const auto found = DetectAvailableVendors(cat, paths, "darwin");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].Vendor.ID, "akis");
    EXPECT_EQ(found[1].Vendor.ID, "custom-2");
    EXPECT_EQ(found[1].Vendor.Name, "Özel: libb.dylib");
    EXPECT_EQ(found[1].LibraryPath, paths[2]);
    EXPECT_TRUE(found[1].Vendor.LibraryPaths.empty());
    EXPECT_EQ(found[2].Vendor.ID, "custom-5");
    EXPECT_EQ(found[2].Vendor.Name, "Özel: libc.so");
}

// The configured copy of AKİS's file yields no custom-0, so the catalogue vendor keeps it.
TEST_F(FakeTree, ACatalogueFileNamedInConfigurationGoesToTheVendor)
{
    // Configured paths never take a file from a catalogue vendor, whatever their position.
    touch("usr/local/lib/libakisp11.dylib");
    const auto cat = vendorCatalogue(folders().vendors);
    const auto found = DetectAvailableVendors(cat, {at("usr/local/lib/libakisp11.dylib")}, "darwin");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Vendor.ID, "akis");
}

// Even with nothing configured and nothing on disk, an aggregator comes back. It logs the scan
// summary and a total of 0, and listing readers gives an empty list rather than a failure.
TEST_F(FakeTree, NoDriverAtAll)
{
    LogCapture log;
    auto agg = loadDrivers({}, {}, folders());
    ASSERT_TRUE(agg);
    EXPECT_EQ(agg->vendorCount(), 0u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"info [pkcs11] 6 vendor taranıyor, 0 sürücü diskte bulundu",
                                        "info [pkcs11] Toplam aktif sürücü: 0"}));
    auto readers = agg->ListAllReaders();
    ASSERT_TRUE(readers);
    EXPECT_TRUE(readers->empty());
}

// AKİS is played by a mock with two slots, and the other mock is scripted to fail C_GetSlotList.
// libbad.so is a plain file that cannot be loaded. The trust module file must be filtered out.
TEST_F(FakeTree, LoadsCatalogueAndDiscoveredModulesAndLogsEachStep)
{
    // The mock stands in for AKİS, a file that is no module is configured, and a p11-kit file
    // announces a second mock.
    fs::create_directories(root() / "usr/local/lib");
    MockModule akis(root() / "usr/local/lib", "libakisp11.dylib");
    akis.script("slot 0 label=\"A\"\nslot 1 label=\"B\"\n");
    MockModule other(root() / "opt/other", "libother.so");
    other.script("slot 0\nfail C_GetSlotList 0x30\n");
    touch("opt/bad/libbad.so");
    writeFile(root() / "p11b/other.module", "module: " + other.path() + "\n");
    writeFile(root() / "p11b/trust.module", "module: /usr/lib/p11-kit-trust.so\n");

    LogCapture log;
    auto agg = loadDrivers({at("opt/bad/libbad.so")}, {}, folders());
    ASSERT_TRUE(agg);
    // Detection lines come first, in catalogue, configuration and p11-kit order. Then each driver
    // logs its load result in the same order. A driver that loads but cannot list readers still
    // counts as active, which gives the total of 2.
    const std::vector<std::string> want{
        "info [pkcs11] 6 vendor taranıyor, 3 sürücü diskte bulundu",
        "debug [pkcs11] AKİS sürücüsü algılandı | path=" + akis.path(),
        "debug [pkcs11] Özel: libbad.so sürücüsü algılandı | path=" + at("opt/bad/libbad.so"),
        "debug [pkcs11] Özel: libother.so sürücüsü algılandı | path=" + other.path(),
        "info [pkcs11] AKİS sürücüsü yüklendi | path=" + akis.path(),
        "info [pkcs11] AKİS: 2 kart algılandı",
        "warning [pkcs11] Özel: libbad.so sürücüsü yüklenemedi | path=" + at("opt/bad/libbad.so") +
            " err=PKCS#11 kütüphanesi yüklenemedi: " + at("opt/bad/libbad.so"),
        "info [pkcs11] Özel: libother.so sürücüsü yüklendi | path=" + other.path(),
        "warning [pkcs11] Özel: libother.so okuyucu sorgulanamadı | Kart okuyucular listelenemedi.",
        "info [pkcs11] Toplam aktif sürücü: 2",
    };
    EXPECT_EQ(log.lines(), want);

    ASSERT_EQ(agg->vendorCount(), 2u);
    EXPECT_EQ(agg->bindings()[0].vendor.ID, "akis");
    // The p11-kit module is numbered after the single configured path, whose own failed load
    // leaves no binding.
    EXPECT_EQ(agg->bindings()[1].vendor.ID, "custom-1"); // position 1: after the one configured path
    // Loaded vendor IDs report a custom vendor by the plain ID "custom", without its position.
    EXPECT_EQ(agg->loadedVendorIDs(), (std::vector<std::string>{"akis", "custom"}));
    auto readers = agg->ListAllReaders();
    ASSERT_TRUE(readers);
    // Only AKİS's two slots appear. The failing driver adds no readers, yet the whole listing
    // still succeeds.
    EXPECT_EQ(readers->size(), 2u);
}

// A Debian-style layout: a system p11-kit folder whose module file names its module by a bare file
// name, which lies in the p11-kit module folder.
TEST_F(FakeTree, LinuxModuleFileWithABareNameLoadsAsAVendor)
{
    // The card module lies in the p11-kit module folder. The bare name in opensc.module can only
    // reach it through p11KitModuleDir set below.
    fs::create_directories(root() / "usr/lib/pkcs11");
    MockModule card(root() / "usr/lib/pkcs11", "opensc-pkcs11.so");
    card.script("slot 0 label=\"KART\"\n");
    writeFile(root() / "usr/share/p11-kit/modules/opensc.module",
              "# This file describes how to load the opensc module\nmodule: opensc-pkcs11.so\n");
    writeFile(root() / "usr/share/p11-kit/modules/p11-kit-trust.module", "module: p11-kit-trust.so\n");

    // Of the three p11-kit folders, only the distribution one exists. This checks that missing
    // folders before and after it change nothing.
    DiscoveryFolders f;
    f.osKey = "linux";
    f.vendors.byOS["linux"] = {at("usr/lib")};
    f.p11KitModuleFolders = {at("etc/pkcs11/modules"), at("usr/share/p11-kit/modules"),
                             at("home/.config/pkcs11/modules")};
    f.p11KitModuleDir = at("usr/lib/pkcs11");

    LogCapture log;
    auto agg = loadDrivers({}, {}, f);
    ASSERT_TRUE(agg);
    ASSERT_EQ(agg->vendorCount(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(agg->bindings()[0].lib->path(), card.path());
    const auto vendors = agg->VendorList();
    // VendorList holds the six catalogue vendors plus the discovered module. It is custom-0
    // because no paths are configured.
    ASSERT_EQ(vendors.size(), 7u);
    EXPECT_EQ(vendors.back().ID, "custom-0");
    EXPECT_EQ(vendors.back().Name, "Özel: opensc-pkcs11.so");
    EXPECT_EQ(vendors.back().Path, card.path());
    EXPECT_TRUE(vendors.back().Loaded);
    const auto readers = agg->ListAllReaders();
    ASSERT_TRUE(readers);
    ASSERT_EQ(readers->size(), 1u);
    EXPECT_EQ(readers->front().Label, "KART");
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "debug [pkcs11] Özel: opensc-pkcs11.so sürücüsü algılandı | path=" + card.path()),
              lines.end())
        << ::testing::PrintToString(lines);
}

} // namespace
} // namespace tarvikvx
