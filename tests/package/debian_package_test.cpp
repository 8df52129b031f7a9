// The Debian package made by CPack from this very build: what it holds, what lintian says of it, and,
// when the tests run as root, a real installation: dpkg -i, a start the way the desktop session starts
// it (the autostart entry's Exec line, here with a temporary HOME), /api/health, dpkg -r and --purge,
// and nothing of it left behind; and an upgrade to a newer package while a helper runs. The machine is left as it was
// found: the package is removed whatever happens, and a machine that already has it installed is not touched.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::process::RunResult;
using testsupport::HelperProcess;
using testsupport::TempDir;

constexpr std::string_view kPackage = "tarvikvx-helper";
constexpr std::string_view kAutostart = "/etc/xdg/autostart/tarvikvx-helper.desktop";
const fs::path kDebExecutable = TARVIKVX_DEB_EXECUTABLE;
const fs::path kConffile = "/etc/tarvikvx-helper/appsettings.json";

RunResult run(const std::vector<std::string>& argv)
{
    auto r = platform::process::runAndWait(argv);
    if (!r)
        return {.exitStatus = -1, .output = r.error().text()};
    return *r;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The keys of the [Desktop Entry] group (no locale variants are needed here).
std::map<std::string, std::string> desktopEntry(const std::string& text)
{
    std::map<std::string, std::string> keys;
    bool inGroup = false;
    for (const std::string& line : lines(text)) {
        if (line.starts_with("[")) {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (inGroup && eq != std::string::npos && !line.starts_with("#"))
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// The program and arguments of an Exec value. The entry carries neither quoting nor field codes; a
// field code (%f, %U …) would be dropped here, as a session starting it without files does.
std::vector<std::string> execArgv(const std::string& exec)
{
    std::vector<std::string> argv;
    std::istringstream in(exec);
    for (std::string word; in >> word;)
        if (!word.starts_with("%"))
            argv.push_back(word);
    return argv;
}

// Whether a path exists as an entry of its own (a dangling link counts).
bool present(const fs::path& p)
{
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The package under test: the one CTest made for all cases (TARVIKVX_TEST_DEB_DIR), or, when this
// program runs on its own, one made here from the build.
class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fs::path dir;
        if (const char* made = std::getenv("TARVIKVX_TEST_DEB_DIR"); made != nullptr && *made != '\0') {
            dir = made;
        } else {
            out_ = std::make_unique<TempDir>();
            dir = out_->path();
            const RunResult r = run({TARVIKVX_CPACK, "-G", "DEB", "--config",
                                     std::string(TARVIKVX_BINARY_DIR) + "/CPackConfig.cmake", "-B", dir.string()});
            cpackOutput_ = r.output;
        }
        dir_ = dir;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().filename().string().starts_with(std::string(kPackage) + "_") && e.path().extension() == ".deb")
                deb_ = e.path();
    }
    static void TearDownTestSuite() { out_.reset(); }

    void SetUp() override { ASSERT_FALSE(deb_.empty()) << "no package in " << dir_ << "\n" << cpackOutput_; }

    static std::string field(const std::string& name)
    {
        std::string v = run({"dpkg-deb", "--field", deb_.string(), name}).output;
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    }

    // Every path in the package, as installed ("/usr/bin/tarvikvx-helper", folders included).
    static std::vector<fs::path> packagePaths()
    {
        // Lines as of ls -l: mode, owner, size, date, time, "./path" and, for a link, "-> target".
        std::vector<fs::path> out;
        for (const std::string& line : lines(run({"dpkg-deb", "--contents", deb_.string()}).output)) {
            std::istringstream in(line);
            std::string word;
            for (int i = 0; i < 6 && in >> word; ++i) {}
            std::string p = word.starts_with("./") ? word.substr(1) : std::string();
            while (p.size() > 1 && p.back() == '/')
                p.pop_back();
            if (p.size() > 1)
                out.emplace_back(p);
        }
        return out;
    }

    static inline std::unique_ptr<TempDir> out_;
    static inline fs::path dir_;
    static inline fs::path deb_;
    static inline std::string cpackOutput_;
};

TEST_F(DebianPackage, ControlFieldsAndLayout)
{
    EXPECT_EQ(deb_.filename().string().substr(0, kPackage.size() + 7), std::string(kPackage) + "_1.0.6_");
    EXPECT_EQ(field("Package"), kPackage);
    EXPECT_EQ(field("Version"), "1.0.6");
    // Dependencies come from the libraries the executable links, as Debian package names.
    const std::string depends = field("Depends");
    for (const char* lib : {"libc6", "libssl3", "libstdc++6"})
        EXPECT_NE(depends.find(lib), std::string::npos) << depends;

    TempDir root;
    ASSERT_EQ(run({"dpkg-deb", "--extract", deb_.string(), root.path().string()}).exitStatus, 0);
    const auto at = [&](const fs::path& p) { return root.path() / p.relative_path(); };

    const fs::path exe = at(kDebExecutable);
    ASSERT_TRUE(fs::is_regular_file(exe));
    EXPECT_NE(fs::status(exe).permissions() & fs::perms::others_exec, fs::perms::none);

    // appsettings.json beside it points to the administrator's conffile, on the usual port.
    const fs::path settingsLink = exe.parent_path() / "appsettings.json";
    ASSERT_TRUE(fs::is_symlink(settingsLink));
    EXPECT_EQ(fs::read_symlink(settingsLink), kConffile);
    const nlohmann::json settings = testsupport::parseJson(testsupport::readText(at(kConffile)));
    EXPECT_EQ(settings.at("TarviKvxService").at("Port"), 31443);

    // The command is a relative link to the executable.
    const fs::path bin = at("/usr/bin/tarvikvx-helper");
    ASSERT_TRUE(fs::is_symlink(bin));
    EXPECT_TRUE(fs::read_symlink(bin).is_relative());
    EXPECT_EQ(fs::canonical(bin), fs::canonical(exe));

    // The autostart entry: links to the entry kept with the package's data, starts the executable at
    // the path the updater recognises, in Turkish.
    const fs::path autostart = at(kAutostart);
    ASSERT_TRUE(fs::is_symlink(autostart));
    const fs::path entryFile = at(fs::read_symlink(autostart));
    const std::map<std::string, std::string> entry = desktopEntry(testsupport::readText(entryFile));
    EXPECT_EQ(entry.at("Type"), "Application");
    EXPECT_EQ(execArgv(entry.at("Exec")), std::vector<std::string>{kDebExecutable.string()});
    EXPECT_EQ(entry.at("TryExec"), kDebExecutable.string());
    EXPECT_EQ(entry.at("Name"), "Tarvi KVX Helper");
    EXPECT_NE(entry.at("Comment").find("e-imza kartınızı"), std::string::npos);
    EXPECT_EQ(entry.at("Terminal"), "false");
    // Shown in the applications menu: the same entry is the launcher after Quit.
    EXPECT_EQ(entryFile, at("/usr/share/applications/tarvikvx-helper.desktop"));
    EXPECT_EQ(entry.count("NoDisplay"), 0u);
    EXPECT_EQ(entry.at("Version"), "1.4");
    // The icon by its name in the hicolor theme, as notifications name it too; the KVX document icon
    // under the name shared-mime-info derives from the type.
    EXPECT_EQ(entry.at("Icon"), "tarvikvx-helper");
    EXPECT_TRUE(fs::is_regular_file(at("/usr/share/icons/hicolor/64x64/apps/tarvikvx-helper.png")));
    EXPECT_TRUE(fs::is_regular_file(at("/usr/share/icons/hicolor/64x64/mimetypes/application-x-tarvikvx-kvx.png")));
    // Debian 12's validator accepts the entry.
    if (run({"sh", "-c", "command -v desktop-file-validate"}).exitStatus == 0) {
        const RunResult valid = run({"desktop-file-validate", entryFile.string()});
        EXPECT_EQ(valid.exitStatus, 0) << valid.output;
        EXPECT_EQ(valid.output, "") << valid.output;
    } else {
        ADD_FAILURE() << "desktop-file-validate is not installed (scripts/setup installs desktop-file-utils)";
    }
    // Notifications need no notify-send.
    EXPECT_EQ(field("Recommends").find("libnotify"), std::string::npos) << field("Recommends");

    for (const char* name : {"tray_active.png", "tray_warning.png", "tray_error.png"})
        EXPECT_TRUE(fs::is_regular_file(at("/usr/share/tarvikvx-helper") / name)) << name;
    for (const char* name : {"README.md", "copyright", "changelog.gz"})
        EXPECT_TRUE(fs::is_regular_file(at("/usr/share/doc/tarvikvx-helper") / name)) << name;

    // The settings are the one conffile (the autostart file under /etc is a link, not a conffile).
    TempDir control;
    ASSERT_EQ(run({"dpkg-deb", "--control", deb_.string(), control.path().string()}).exitStatus, 0);
    EXPECT_TRUE(fs::exists(control.path() / "control"));
    EXPECT_EQ(testsupport::readText(control.path() / "conffiles"), kConffile.string() + "\n");
}

TEST_F(DebianPackage, LintianFindsNoErrors)
{
    if (run({"sh", "-c", "command -v lintian"}).exitStatus != 0)
        GTEST_SKIP() << "lintian is not installed (scripts/setup installs it)";
    const RunResult r = run({"lintian", "--fail-on", "error", deb_.string()});
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    for (const std::string& line : lines(r.output))
        EXPECT_FALSE(line.starts_with("E: ")) << line;
}

// Serialises the installing case between test runs on this machine (other build folders, other clones).
class MachineLock {
public:
    MachineLock() : fd_(::open("/tmp/tarvikvx-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~MachineLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd_;
};

// dpkg itself, waiting its turn while another package manager holds the database.
RunResult dpkg(std::vector<std::string> args)
{
    args.insert(args.begin(), "dpkg");
    const auto deadline = std::chrono::steady_clock::now() + 5min;
    for (;;) {
        const RunResult r = run(args);
        const bool locked = r.exitStatus != 0 && r.output.find("locked by another process") != std::string::npos;
        if (!locked || std::chrono::steady_clock::now() >= deadline)
            return r;
        std::this_thread::sleep_for(500ms);
    }
}

// The package's state in dpkg's database: "installed", "config-files", …, "not-installed".
std::string installState()
{
    const RunResult r = run({"dpkg-query", "--show", "--showformat=${db:Status-Status}", std::string(kPackage)});
    return r.exitStatus == 0 ? r.output : "not-installed";
}

// Removes the package when the case ends, however it ends.
struct RemoveAtEnd {
    ~RemoveAtEnd()
    {
        if (installState() != "not-installed")
            dpkg({"--purge", std::string(kPackage)});
    }
};

TEST_F(DebianPackage, InstallsStartsFromTheAutostartEntryAndRemovesCleanly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "installing a package needs root";
    MachineLock lock;
    if (installState() != "not-installed")
        GTEST_SKIP() << kPackage << " is already on this machine (" << installState() << "); left untouched";

    const std::vector<fs::path> paths = packagePaths();
    ASSERT_FALSE(paths.empty());
    std::map<fs::path, bool> before;
    for (const fs::path& p : paths)
        before[p] = present(p);

    RemoveAtEnd removeAtEnd;
    const RunResult installed = dpkg({"--install", deb_.string()});
    ASSERT_EQ(installed.exitStatus, 0) << installed.output;
    ASSERT_EQ(installState(), "installed");

    // Started as the session starts it: the Exec line of the autostart entry.
    const std::map<std::string, std::string> entry = desktopEntry(testsupport::readText(std::string(kAutostart)));
    const std::vector<std::string> argv = execArgv(entry.at("Exec"));
    ASSERT_FALSE(argv.empty());
    // The updater picks the DEB kind from this real path.
    EXPECT_EQ(fs::canonical(argv.front()), kDebExecutable);
    EXPECT_EQ(fs::canonical("/usr/bin/tarvikvx-helper"), kDebExecutable);

    // The shipped settings, moved to a free port so that a helper already running here is no obstacle;
    // the administrator edits them under /etc.
    const fs::path settingsPath = kConffile;
    nlohmann::json settings = testsupport::parseJson(testsupport::readText(settingsPath));
    ASSERT_EQ(settings.at("TarviKvxService").at("Port"), 31443);
    const int port = testsupport::freePort();
    settings["TarviKvxService"]["Port"] = port;
    std::ofstream(settingsPath, std::ios::trunc) << settings.dump();

    {
        HelperProcess h =
            HelperProcess::start({.args = {argv.begin() + 1, argv.end()}, .executable = fs::path(argv.front())});
        ASSERT_EQ(h.port(), port);
        const testsupport::HttpResponse health = testsupport::httpRequest(port, "GET", "/api/health");
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"1.0.6\"}\n");
        EXPECT_TRUE(h.stderrText().starts_with("Tarvi KVX Helper 1.0.6: http://127.0.0.1:" + std::to_string(port) +
                                               ", log: ~/.local/state/TarviKvx/helper.log\n"))
            << h.stderrText();
        EXPECT_EQ(h.stop(), 0);
    }

    // dpkg -r keeps only the administrator's settings, as for every conffile; nothing of it runs or
    // offers itself any more. --purge takes those too.
    const RunResult removed = dpkg({"--remove", std::string(kPackage)});
    ASSERT_EQ(removed.exitStatus, 0) << removed.output;
    EXPECT_EQ(installState(), "config-files");
    for (const fs::path& p : paths)
        if (!before.at(p) && p != kConffile && p != kConffile.parent_path())
            EXPECT_FALSE(present(p)) << p << " is left after dpkg -r";
    EXPECT_EQ(testsupport::parseJson(testsupport::readText(kConffile)).at("TarviKvxService").at("Port"), port);
    const RunResult purged = dpkg({"--purge", std::string(kPackage)});
    ASSERT_EQ(purged.exitStatus, 0) << purged.output;
    EXPECT_EQ(installState(), "not-installed");
    for (const fs::path& p : paths)
        if (!before.at(p))
            EXPECT_FALSE(present(p)) << p << " is left after dpkg --purge";
}

// An upgrade while the helper runs: the administrator's port survives (conffile), and within 15 s of
// dpkg -i a helper runs the new program file on that port (the watch looks every 10 s).
TEST_F(DebianPackage, AnUpgradeWhileRunningKeepsTheSettingsAndStartsTheNewProgram)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "installing a package needs root";
    MachineLock lock;
    if (installState() != "not-installed")
        GTEST_SKIP() << kPackage << " is already on this machine (" << installState() << "); left untouched";

    // The newer package: the same build under a higher version.
    TempDir newer;
    const RunResult made =
        run({TARVIKVX_CPACK, "-G", "DEB", "--config", std::string(TARVIKVX_BINARY_DIR) + "/CPackConfig.cmake", "-B",
             newer.path().string(), "-D", "CPACK_PACKAGE_VERSION=1.0.7"});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    fs::path newerDeb;
    for (const auto& e : fs::directory_iterator(newer.path()))
        if (e.path().extension() == ".deb")
            newerDeb = e.path();
    ASSERT_FALSE(newerDeb.empty()) << made.output;
    ASSERT_EQ(run({"dpkg-deb", "--field", newerDeb.string(), "Version"}).output, "1.0.7\n");

    RemoveAtEnd removeAtEnd;
    const RunResult installed = dpkg({"--install", deb_.string()});
    ASSERT_EQ(installed.exitStatus, 0) << installed.output;
    nlohmann::json settings = testsupport::parseJson(testsupport::readText(kConffile));
    const int port = testsupport::freePort();
    settings["TarviKvxService"]["Port"] = port;
    std::ofstream(kConffile, std::ios::trunc) << settings.dump();

    const std::map<std::string, std::string> entry = desktopEntry(testsupport::readText(std::string(kAutostart)));
    const std::vector<std::string> argv = execArgv(entry.at("Exec"));
    ASSERT_FALSE(argv.empty());
    HelperProcess h =
        HelperProcess::start({.args = {argv.begin() + 1, argv.end()}, .executable = fs::path(argv.front())});
    ASSERT_EQ(h.port(), port);

    const RunResult upgraded = dpkg({"--install", newerDeb.string()});
    ASSERT_EQ(upgraded.exitStatus, 0) << upgraded.output;
    EXPECT_EQ(run({"dpkg-query", "--show", "--showformat=${Version}", std::string(kPackage)}).output, "1.0.7");
    // The edited settings were kept.
    EXPECT_EQ(testsupport::parseJson(testsupport::readText(kConffile)).at("TarviKvxService").at("Port"), port);

    struct stat installedFile{};
    ASSERT_EQ(::stat(kDebExecutable.c_str(), &installedFile), 0);
    const fs::path procExe = "/proc/" + std::to_string(h.pid()) + "/exe";
    const auto runsNewFile = [&] {
        struct stat running{};
        return ::stat(procExe.c_str(), &running) == 0 && running.st_ino == installedFile.st_ino &&
            testsupport::httpRequest(port, "GET", "/api/health", {}, {}, 1s).status == 200;
    };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!runsNewFile() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(runsNewFile()) << h.stderrText() << h.logText();
    EXPECT_EQ(fs::read_symlink(procExe), kDebExecutable);
    EXPECT_EQ(h.stop(), 0);
}

} // namespace
} // namespace tarvikvx
