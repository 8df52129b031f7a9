/*
 * Tests the service configuration: its defaults, parsing of the JSON text, loading from a file,
 * and where that file is looked up. Parsing falls back to defaults for absent, null and
 * differently cased members. It rejects wrong types, malformed JSON and out-of-range ports with an
 * error.
 */
#include "core/config.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/site.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx {
namespace {

// The expected default origins, in this order, with the site origin first.
const std::vector<std::string> kDefaults = {site().origin(), "http://localhost:83", "http://localhost:4200"};

TEST(DefaultConfig, PortOriginsAndUpdates)
{
    const Config c = defaultConfig();
    EXPECT_EQ(c.Port, 31443);
    EXPECT_TRUE(c.Pkcs11LibPaths.empty());
    EXPECT_EQ(c.AllowedOrigins, kDefaults);
    EXPECT_FALSE(c.AutoUpdate.has_value());
    // AutoUpdate being unset means updates are on.
    EXPECT_TRUE(c.AutoUpdateEnabled());
    EXPECT_EQ(kDefaults.front(), "https://tarvikvx.example");
}

// Port 0, like an absent port, keeps 31443. Empty or null origin lists keep the defaults, while a
// non-empty list replaces them. Keys match in any case.
TEST(ParseConfig, AcceptedFiles)
{
    struct Case {
        const char* name;
        const char* text;
        int port;
        std::vector<std::string> origins;
        std::optional<bool> autoUpdate;
        std::vector<std::string> libs;
    } cases[] = {
        {"member absent", R"({"Other":{"Port":1}})", 31443, kDefaults, std::nullopt, {}},
        {"member null", R"({"TarviKvxService":null})", 31443, kDefaults, std::nullopt, {}},
        {"document null", "null", 31443, kDefaults, std::nullopt, {}},
        {"port 0", R"({"TarviKvxService":{"Port":0}})", 31443, kDefaults, std::nullopt, {}},
        {"port 65535", R"({"TarviKvxService":{"Port":65535}})", 65535, kDefaults, std::nullopt, {}},
        {"port 1", R"({"TarviKvxService":{"Port":1}})", 1, kDefaults, std::nullopt, {}},
        {"lower-case key", R"({"TarviKvxService":{"port":4000}})", 4000, kDefaults, std::nullopt, {}},
        {"upper-case keys", R"({"TARVIKVXSERVICE":{"PORT":4001,"AUTOUPDATE":false}})", 4001, kDefaults, false, {}},
        {"empty origins", R"({"TarviKvxService":{"AllowedOrigins":[]}})", 31443, kDefaults, std::nullopt, {}},
        {"null origins", R"({"TarviKvxService":{"AllowedOrigins":null}})", 31443, kDefaults, std::nullopt, {}},
        {"own origins replace",
         R"({"TarviKvxService":{"AllowedOrigins":["https://a.example"]}})",
         31443,
         {"https://a.example"},
         std::nullopt,
         {}},
        {"auto update true", R"({"TarviKvxService":{"AutoUpdate":true}})", 31443, kDefaults, true, {}},
        {"auto update null", R"({"TarviKvxService":{"AutoUpdate":null}})", 31443, kDefaults, std::nullopt, {}},
        {"libs and unknown keys",
         R"({"TarviKvxService":{"Pkcs11LibPaths":["/a.so","/b.so"],"Extra":[1]},"X":2})",
         31443,
         kDefaults,
         std::nullopt,
         {"/a.so", "/b.so"}},
    };
    for (const Case& c : cases) {
        const auto cfg = parseConfig(c.text);
        ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().text();
        EXPECT_EQ(cfg->Port, c.port) << c.name;
        EXPECT_EQ(cfg->AllowedOrigins, c.origins) << c.name;
        EXPECT_EQ(cfg->AutoUpdate, c.autoUpdate) << c.name;
        // AutoUpdateEnabled is true unless AutoUpdate is explicitly false.
        EXPECT_EQ(cfg->AutoUpdateEnabled(), c.autoUpdate.value_or(true)) << c.name;
        EXPECT_EQ(cfg->Pkcs11LibPaths, c.libs) << c.name;
    }
}

// Only the port range errors are checked word for word; other failures just need a non-empty
// message. Ports must be JSON integers from 0 to 65535.
TEST(ParseConfig, RejectedFiles)
{
    struct Case {
        const char* name;
        const char* text;
        const char* wantText; // empty: any error
    } cases[] = {
        {"port 65536", R"({"TarviKvxService":{"Port":65536}})", "geçersiz port 65536: 0-65535 aralığında olmalı"},
        {"port -1", R"({"TarviKvxService":{"Port":-1}})", "geçersiz port -1: 0-65535 aralığında olmalı"},
        {"empty file", "", ""},
        {"spaces only", "  \n", ""},
        {"malformed", R"({"TarviKvxService":{"Port":)", ""},
        {"port as text", R"({"TarviKvxService":{"Port":"31443"}})", ""},
        {"port fractional", R"({"TarviKvxService":{"Port":3.5}})", ""},
        {"origins not a list", R"({"TarviKvxService":{"AllowedOrigins":"https://a.example"}})", ""},
        {"origin not text", R"({"TarviKvxService":{"AllowedOrigins":[1]}})", ""},
        {"auto update text", R"({"TarviKvxService":{"AutoUpdate":"no"}})", ""},
        {"service not an object", R"({"TarviKvxService":[]})", ""},
        {"document a list", "[]", ""},
        {"trailing garbage", R"({} x)", ""},
    };
    for (const Case& c : cases) {
        const auto cfg = parseConfig(c.text);
        ASSERT_FALSE(cfg) << c.name;
        EXPECT_FALSE(cfg.error().text().empty()) << c.name;
        if (*c.wantText != '\0')
            EXPECT_EQ(cfg.error().text(), c.wantText) << c.name;
    }
}

// A missing file yields the defaults, but a path that exists and cannot be read as a file, such as
// a folder, is an error.
TEST(LoadConfig, MissingFileGivesDefaultsOtherReadFailuresAreErrors)
{
    testsupport::TempDir tmp;
    const auto missing = LoadConfig(tmp.path() / "appsettings.json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->Port, 31443);
    EXPECT_EQ(missing->AllowedOrigins, kDefaults);

    std::filesystem::create_directory(tmp.path() / "folder.json");
    EXPECT_FALSE(LoadConfig(tmp.path() / "folder.json"));

    std::ofstream(tmp.path() / "ok.json") << R"({"TarviKvxService":{"Port":40000}})";
    const auto ok = LoadConfig(tmp.path() / "ok.json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Port, 40000);
}

TEST(ConfigPath, BesideTheRunningExecutable)
{
    const auto p = configPath();
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE(p->is_absolute());
    EXPECT_EQ(p->filename(), "appsettings.json");
    // Compared with the Linux /proc/self/exe link, which points at the running binary.
    EXPECT_EQ(p->parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

} // namespace
} // namespace tarvikvx
