/*
 * Tests the update-apply step. installArgv turns a package kind and an installer path into an
 * install command line, refusing quoted or option-like paths; macTeamID and verifyMacPkg check a
 * macOS package's signing team from pkgutil output; runApplyUpdate reads a job file, then
 * installs, logs and relaunches. FakeRunner replaces every process run, detached start, port wait,
 * environment lookup and user id with recorded fakes. The ApplyMode fixture writes the job and
 * installer into a temporary folder and reads the log back as messages without time stamps.
 * replaceFile, waitPortFree and the log's time stamps are tested against the real file system and
 * sockets.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "platform/fs.hpp"
#include "platform/http/server.hpp"
#include "support/temp_dir.hpp"
#include "support/text_search.hpp"
#include "update/apply.hpp"
#include "updater_fixture.hpp"

namespace tarvikvx::update {
namespace {

using platform::process::RunResult;
using testing::fileMode;

// Only WINDIR has a value, so Windows command paths are built from C:\Windows; joining it with '/'
// gives the mixed separators expected below.
const Getenv kWinEnv = [](const char* name) { return std::string(name) == "WINDIR" ? "C:\\Windows" : ""; };

TEST(InstallArgv, CommandLinesByKind)
{
    struct Case {
        std::string kind;
        std::vector<std::string> argv;
    };
    const std::string p = "/tmp/tarvikvx-update-ab12/pkg";
    // The macOS path sits in single quotes inside a shell script run with administrator rights,
    // which is why quotes are refused. deb and rpm put -- before the path so dpkg or rpm never
    // read it as an option.
    const std::vector<Case> cases{
        {"macos-pkg",
         {"/usr/bin/osascript", "-e",
          "do shell script \"installer -pkg '/tmp/tarvikvx-update-ab12/pkg' -target /\" with administrator "
          "privileges with prompt \"Tarvi KVX Helper güncellenecek\""}},
        {"windows-x64-msi",
         {"C:\\Windows/System32/msiexec.exe", "/i", p, "/qn", "/norestart", "TARVIKVX_SELFUPDATE=1"}},
        {"windows-x86-msi",
         {"C:\\Windows/System32/msiexec.exe", "/i", p, "/qn", "/norestart", "TARVIKVX_SELFUPDATE=1"}},
        {"linux-amd64-deb", {"pkexec", "dpkg", "-i", "--", p}},
        {"linux-x86_64-rpm", {"pkexec", "rpm", "-U", "--replacepkgs", "--", p}},
    };
    for (const Case& c : cases) {
        const platform::Result<std::vector<std::string>> argv = installArgv(c.kind, p, kWinEnv);
        ASSERT_TRUE(argv) << c.kind << ": " << argv.error().text();
        EXPECT_EQ(*argv, c.argv) << c.kind;
    }
    // The AppImage kind has no install command; an empty kind gives the same message with an empty
    // tail.
    EXPECT_EQ(installArgv("linux-x86_64-appimage", p, kWinEnv).error().text(),
              "bu paket turu icin kurulum komutu yok: linux-x86_64-appimage");
    EXPECT_EQ(installArgv("", p, kWinEnv).error().text(), "bu paket turu icin kurulum komutu yok: ");
}

TEST(InstallArgv, QuotesAreRefusedBeforeAnyKind)
{
    // Quotes are checked before the kind is looked up, so even an unknown kind reports the quote
    // rather than the missing command.
    for (const std::string kind : {"macos-pkg", "linux-amd64-deb", "windows-x64-msi", "unknown"}) {
        for (const std::string path : {"/tmp/o'clock/pkg", "/tmp/say\"hi\"/pkg", "'; rm -rf ~; '"}) {
            const auto argv = installArgv(kind, path, kWinEnv);
            ASSERT_FALSE(argv);
            EXPECT_EQ(argv.error().text(), "kurulum yolu tirnak iceremez: " + path);
        }
    }
}

// No installer path may turn into an option of the tool that gets it.
TEST(InstallArgv, PathsReadableAsOptionsAreRefused)
{
    struct Case {
        std::string kind;
        std::string path;
        bool refused;
    };
    // A path is refused when it is empty or starts with a dash, whatever the kind; a dash inside a
    // later path component is accepted.
    const std::vector<Case> cases{
        {"linux-amd64-deb", "--instdir=/", true},
        {"linux-x86_64-rpm", "-e", true},
        {"macos-pkg", "-pkg", true},
        {"windows-x64-msi", "-x", true},
        {"windows-x86-msi", "-i", true},
        {"linux-amd64-deb", "", true},
        {"linux-amd64-deb", "/tmp/-x/pkg.deb", false},
        {"windows-x64-msi", "C:\\Temp\\-x\\pkg.msi", false},
    };
    for (const Case& c : cases) {
        const auto argv = installArgv(c.kind, c.path, kWinEnv);
        EXPECT_EQ(!argv, c.refused) << c.kind << " " << c.path;
        if (!argv)
            EXPECT_EQ(argv.error().text(), "kurulum yolu secenek gibi okunabilir: " + c.path);
    }
}

// Sample pkgutil --check-signature output; the expected team ID is the ten characters in
// parentheses at the end of the first chain entry.
constexpr const char* kPkgutilOutput = R"(Package "pkg.pkg":
   Status: signed by a developer certificate issued by Apple for distribution
   Notarization: trusted by the Apple notary service
   Signed with a trusted timestamp on: 2024-05-01 10:00:00 +0000
   Certificate Chain:
    1. Developer ID Installer: Tarvi Yazilim A.S. (AB12CD34EF)
       Expires: 2027-02-01 22:12:15 +0000
       SHA256 Fingerprint:
           01 02 03
       ------------------------------------------------------------------------
    2. Developer ID Certification Authority
       Expires: 2027-02-01 22:12:15 +0000
    3. Apple Root CA
)";

TEST(MacTeamID, FromPkgutilOutput)
{
    struct Case {
        std::string output;
        std::optional<std::string> want;
    };
    // The cases require a numbered first entry of kind Developer ID Installer ending in exactly
    // ten uppercase letters or digits in parentheses, and a trailing carriage return is tolerated.
    // An Application certificate, lowercase, nine characters, a missing number, text before the
    // number or empty output all give no ID.
    const std::vector<Case> cases{
        {kPkgutilOutput, "AB12CD34EF"},
        {"    1. Developer ID Installer: A (Name) (ZZZZZZZZZZ)\r\n", "ZZZZZZZZZZ"},
        // The first entry of the chain counts, not a later one.
        {"    1. Developer ID Installer: First (1111111111)\n    2. Developer ID Installer: Second (2222222222)\n",
         "1111111111"},
        {"    1. Developer ID Application: Other (AB12CD34EF)\n", std::nullopt},
        {"    1. Developer ID Installer: Lower (ab12cd34ef)\n", std::nullopt},
        {"    1. Developer ID Installer: Short (AB12CD34E)\n", std::nullopt},
        {"    Developer ID Installer: NoNumber (AB12CD34EF)\n", std::nullopt},
        {"x 1. Developer ID Installer: Prefixed (AB12CD34EF)\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(macTeamID(c.output), c.want) << c.output;
}

// A process runner that answers by program and records every command.
struct FakeRunner {
    // Answers are keyed by argv[0]; a program with no entry succeeds with status 0 and no output.
    std::map<std::string, platform::Result<RunResult>> answers;
    std::vector<std::vector<std::string>> ran;
    std::vector<std::vector<std::string>> startedCmds;
    // Makes every detached start fail with a start error naming the program.
    bool startFails = false;
    // What waitPortFree answers, whatever port and limit it is given.
    bool portFree = true;

    // Each call builds a new ApplyOps whose callables capture this, so the FakeRunner must outlive
    // it.
    ApplyOps ops()
    {
        ApplyOps o;
        o.run = [this](const std::vector<std::string>& argv) -> platform::Result<RunResult> {
            ran.push_back(argv);
            if (auto it = answers.find(argv.front()); it != answers.end())
                return it->second;
            return RunResult{0, ""};
        };
        o.start = [this](const std::vector<std::string>& argv) -> platform::Status {
            startedCmds.push_back(argv);
            if (startFails)
                return platform::fail("start " + argv.front() + ": No such file or directory");
            return platform::ok();
        };
        o.waitPortFree = [this](int, std::chrono::milliseconds) { return portFree; };
        o.getenv = kWinEnv;
        // 501 reappears in the gui/501 launchctl domain that kickstart targets.
        o.uid = [] { return 501u; };
        // Matches the team in kPkgutilOutput, so that sample verifies.
        o.teamID = "AB12CD34EF";
        return o;
    }
};

TEST(VerifyMacPkg, SignatureAndTeam)
{
    FakeRunner r;
    r.answers["/usr/sbin/pkgutil"] = RunResult{0, kPkgutilOutput};
    EXPECT_TRUE(verifyMacPkg("/tmp/x/pkg.pkg", r.ops()));
    // pkgutil is run by absolute path, with the package path as its last argument.
    EXPECT_EQ(r.ran.at(0), (std::vector<std::string>{"/usr/sbin/pkgutil", "--check-signature", "/tmp/x/pkg.pkg"}));

    r.answers["/usr/sbin/pkgutil"] = RunResult{1, "Status: no signature"};
    // A non-zero exit is reported by its status only, while a start error keeps its own text after
    // the same prefix.
    EXPECT_EQ(verifyMacPkg("/tmp/x/pkg.pkg", r.ops()).error().text(), "pkg imzasi dogrulanamadi: exit status 1");
    r.answers["/usr/sbin/pkgutil"] =
        platform::Result<RunResult>(platform::fail("start /usr/sbin/pkgutil: No such file or directory"));
    EXPECT_EQ(verifyMacPkg("/tmp/x/pkg.pkg", r.ops()).error().text(),
              "pkg imzasi dogrulanamadi: start /usr/sbin/pkgutil: No such file or directory");

    r.answers["/usr/sbin/pkgutil"] = RunResult{0, "    1. Developer ID Installer: Other (ZZZZZZZZZZ)\n"};
    EXPECT_EQ(verifyMacPkg("/tmp/x/pkg.pkg", r.ops()).error().text(), "pkg Team ID beklenenle uyusmuyor");
    // A build without an expected team accepts no package.
    r.answers["/usr/sbin/pkgutil"] = RunResult{0, kPkgutilOutput};
    ApplyOps noTeam = r.ops();
    // An empty expected team matches nothing, not even the sample's team.
    noTeam.teamID.clear();
    EXPECT_EQ(verifyMacPkg("/tmp/x/pkg.pkg", noTeam).error().text(), "pkg Team ID beklenenle uyusmuyor");
}

class ApplyMode : public ::testing::Test {
protected:
    // Writes the job and the installer; returns the job's path.
    std::filesystem::path writeJob(const std::string& kind, bool exitFirst, const std::string& installerName = "pkg")
    {
        // The installer, relaunch target and log all sit beside job.json in the temporary folder.
        job.Port = 40999;
        job.Kind = kind;
        job.Installer = (dir.path() / installerName).string();
        job.Relaunch = (dir.path() / "relaunch-target").string();
        job.ExitFirst = exitFirst;
        job.LogPath = (dir.path() / "update.log").string();
        EXPECT_TRUE(platform::fs::writeFile(job.Installer, "installer bytes", 0644));
        EXPECT_TRUE(writeUpdateJob(jobPath(), job));
        return jobPath();
    }
    std::filesystem::path jobPath() const { return dir.path() / "job.json"; }
    std::string log() const { return platform::fs::readFile(job.LogPath).value_or("<no log>"); }
    // The log's messages without their time stamps.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        std::istringstream in(log());
        // A stamp is an RFC 3339 time with Z or a numeric offset, followed by one space that the
        // match consumes.
        const std::string stamp = R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}) )";
        std::string line;
        while (std::getline(in, line)) {
            if (const auto m = testsupport::searchFirst(line, stamp))
                out.push_back(m->suffix);
            else if (!out.empty())
                out.back() += "\n" + line; // a command's output may run over several lines
        }
        return out;
    }
    int run(FakeRunner& r)
    {
        std::ostringstream err;
        // The fakes are fresh for each run, and anything written to standard error is kept in
        // stderrText.
        const int status = runApplyUpdate(jobPath(), r.ops(), err);
        stderrText = err.str();
        return status;
    }

    testsupport::TempDir dir;
    updateJob job;
    std::string stderrText;
};

TEST_F(ApplyMode, UnreadableJobWritesOnlyToStandardError)
{
    FakeRunner r;
    std::ostringstream err;
    // With no job file, the status is 1 and an error starting with the open failure goes to
    // standard error, ending in a newline.
    EXPECT_EQ(runApplyUpdate(dir.path() / "job.json", r.ops(), err), 1);
    EXPECT_TRUE(err.str().starts_with("job okunamadi: open ")) << err.str();
    EXPECT_TRUE(err.str().ends_with("\n"));

    ASSERT_TRUE(platform::fs::writeFile(dir.path() / "job.json", "not json", 0644));
    std::ostringstream err2;
    EXPECT_EQ(runApplyUpdate(dir.path() / "job.json", r.ops(), err2), 1);
    EXPECT_TRUE(err2.str().starts_with("job okunamadi: ")) << err2.str();
    EXPECT_TRUE(r.ran.empty());
    EXPECT_TRUE(r.startedCmds.empty());
    // Only the bad job.json is in the folder, so no update.log was created, and no command ran or
    // started.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1); // no update.log
}

TEST_F(ApplyMode, MacPackageFromAnotherTeamIsNotInstalled)
{
    FakeRunner r;
    r.answers["/usr/sbin/pkgutil"] = RunResult{0, "    1. Developer ID Installer: Other (ZZZZZZZZZZ)\n"};
    writeJob("macos-pkg", false, "pkg.pkg");
    EXPECT_EQ(run(r), 1);
    ASSERT_EQ(r.ran.size(), 1u); // pkgutil only: no installer, no kickstart
    // The failure is the last message, and the installer and job are left in place.
    EXPECT_EQ(messages().back(), "kurulum hatasi: pkg Team ID beklenenle uyusmuyor");
    EXPECT_TRUE(r.startedCmds.empty());
    EXPECT_TRUE(std::filesystem::exists(job.Installer));
    EXPECT_TRUE(std::filesystem::exists(jobPath()));
}

TEST_F(ApplyMode, MacPackageInstalledAndAgentRestarted)
{
    FakeRunner r;
    r.answers["/usr/sbin/pkgutil"] = RunResult{0, kPkgutilOutput};
    r.answers["/usr/bin/osascript"] = RunResult{0, "installer: The upgrade was successful."};
    writeJob("macos-pkg", false, "pkg.pkg");
    // Three runs in order: pkgutil, the osascript installer, then a launchctl kickstart of the
    // agent in the user's gui domain; the relaunch target is not started for macOS.
    EXPECT_EQ(run(r), 0);
    ASSERT_EQ(r.ran.size(), 3u);
    EXPECT_EQ(r.ran[1].front(), "/usr/bin/osascript");
    EXPECT_EQ(r.ran[2], (std::vector<std::string>{"launchctl", "kickstart", "-k", "gui/501/com.tarvikvx.helper"}));
    EXPECT_TRUE(r.startedCmds.empty());
    // The installer's output becomes a message of its own between the start line and kurulum
    // tamam.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"apply baslangic kind=macos-pkg installer=" + job.Installer,
                                        "installer: The upgrade was successful.", "kurulum tamam", "apply bitti"}));
    // After success the installer and job are removed, while the log stays with the owner read and
    // write bits set.
    EXPECT_FALSE(std::filesystem::exists(job.Installer));
    EXPECT_FALSE(std::filesystem::exists(jobPath()));
    EXPECT_TRUE(std::filesystem::exists(job.LogPath));
    EXPECT_EQ(fileMode(job.LogPath) & 0600u, 0600u);
}

TEST_F(ApplyMode, KickstartFailureIsLoggedAndStillSuccess)
{
    FakeRunner r;
    r.answers["/usr/sbin/pkgutil"] = RunResult{0, kPkgutilOutput};
    r.answers["launchctl"] = RunResult{3, "Could not find service"};
    writeJob("macos-pkg", false, "pkg.pkg");
    // A failed kickstart still returns 0; its exit status and output are joined into one logged
    // message.
    EXPECT_EQ(run(r), 0);
    const auto m = messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "launchctl kickstart: exit status 3 Could not find service"), m.end())
        << log();
}

TEST_F(ApplyMode, DebInstalledThenNewVersionStarted)
{
    FakeRunner r;
    r.answers["pkexec"] = RunResult{0, "Unpacking tarvikvx-helper (1.0.7)\nSetting up tarvikvx-helper (1.0.7)"};
    writeJob("linux-amd64-deb", false, "pkg.deb");
    EXPECT_EQ(run(r), 0);
    EXPECT_EQ(r.ran.at(0), (std::vector<std::string>{"pkexec", "dpkg", "-i", "--", job.Installer}));
    // For deb the relaunch target is started detached, with no arguments, after the install.
    EXPECT_EQ(r.startedCmds, (std::vector<std::vector<std::string>>{{job.Relaunch}}));
    // Multi-line install output stays one message because messages() joins unstamped lines to the
    // previous one.
    EXPECT_EQ(messages().at(1), "Unpacking tarvikvx-helper (1.0.7)\nSetting up tarvikvx-helper (1.0.7)");
}

TEST_F(ApplyMode, FailureTable)
{
    struct Case {
        const char* name;
        std::string kind;
        bool exitFirst;
        // nullopt means no install command is expected to run.
        std::optional<RunResult> install; // the install command's answer
        bool startFails;
        std::string installerName;
        // RELAUNCH and INSTALLER are placeholders, replaced below with this case's job paths.
        std::vector<std::string> tail; // the last log messages
        bool relaunched;
    };
    // exitFirst set means the helper had already exited, so a failed install restarts the old
    // version; when it is still running, nothing is relaunched. A relaunch that fails to start is
    // logged after the install error.
    const std::vector<Case> cases{
        {"rpm fails, helper still running",
         "linux-x86_64-rpm",
         false,
         RunResult{1, "error: dependency"},
         false,
         "pkg.rpm",
         {"error: dependency", "kurulum hatasi: exit status 1"},
         false},
        {"msi fails, old version back",
         "windows-x64-msi",
         true,
         RunResult{1603, ""},
         false,
         "pkg.msi",
         {"kurulum hatasi: exit status 1603"},
         true},
        {"msi fails, old version cannot start",
         "windows-x86-msi",
         true,
         RunResult{1603, ""},
         true,
         "pkg.msi",
         {"kurulum hatasi: exit status 1603",
          "eski surum yeniden baslatilamadi: start " + std::string("RELAUNCH") + ": No such file or directory"},
         true},
        {"unknown kind",
         "linux-arm64-snap",
         false,
         std::nullopt,
         false,
         "pkg",
         {"kurulum hatasi: bu paket turu icin kurulum komutu yok: linux-arm64-snap"},
         false},
        {"quote in the path",
         "linux-amd64-deb",
         false,
         std::nullopt,
         false,
         "it's.deb",
         {"kurulum hatasi: kurulum yolu tirnak iceremez: INSTALLER"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner r;
        r.startFails = c.startFails;
        if (c.install) {
            // The same answer serves the Linux and the Windows install program; msiexec is keyed
            // by the path that kWinEnv produces.
            r.answers["pkexec"] = *c.install;
            r.answers["C:\\Windows/System32/msiexec.exe"] = *c.install;
        }
        // Each case starts without a log file, so its messages are its own.
        std::filesystem::remove(dir.path() / "update.log");
        writeJob(c.kind, c.exitFirst, c.installerName);
        EXPECT_EQ(run(r), 1);
        std::vector<std::string> want = c.tail;
        for (std::string& w : want) {
            if (auto at = w.find("RELAUNCH"); at != std::string::npos)
                w.replace(at, 8, job.Relaunch);
            if (auto at = w.find("INSTALLER"); at != std::string::npos)
                w.replace(at, 9, job.Installer);
        }
        const std::vector<std::string> m = messages();
        ASSERT_GE(m.size(), want.size()) << log();
        // Only the last want.size() messages are compared, so earlier ones such as the start line
        // are ignored.
        EXPECT_EQ(std::vector<std::string>(m.end() - static_cast<long>(want.size()), m.end()), want) << log();
        EXPECT_EQ(!r.startedCmds.empty(), c.relaunched);
        if (c.kind == "linux-amd64-deb")
            EXPECT_TRUE(r.ran.empty()); // refused before any command
        // After a failure the installer and the job stay.
        EXPECT_TRUE(std::filesystem::exists(job.Installer));
        EXPECT_TRUE(std::filesystem::exists(jobPath()));
    }
}

TEST_F(ApplyMode, PortStillTakenWarnsAndGoesOn)
{
    FakeRunner r;
    // The port stays taken: the wait gives up, a warning is logged and the install still runs with
    // status 0.
    r.portFree = false;
    writeJob("windows-x64-msi", true, "pkg.msi");
    EXPECT_EQ(run(r), 0);
    const auto m = messages();
    ASSERT_GE(m.size(), 2u);
    // The warning follows the start line, and msiexec is the only command run.
    EXPECT_EQ(m[1], "uyari: helper portu 30 sn icinde bosalmadi, devam ediliyor");
    EXPECT_EQ(r.ran.size(), 1u);
}

TEST_F(ApplyMode, RelaunchFailureAfterSuccessIsLoggedAndSuccess)
{
    FakeRunner r;
    // A relaunch that fails after a good install is logged, yet the status is 0 and the log ends
    // normally.
    r.startFails = true;
    writeJob("linux-amd64-deb", false, "pkg.deb");
    EXPECT_EQ(run(r), 0);
    const auto m = messages();
    EXPECT_NE(
        std::find(m.begin(), m.end(), "yeniden baslatma hatasi: start " + job.Relaunch + ": No such file or directory"),
        m.end())
        << log();
    EXPECT_EQ(m.back(), "apply bitti");
}

TEST(ReplaceFile, ExecutableWithoutLeftovers)
{
    const testsupport::TempDir dir;
    const auto source = dir.path() / "pkg.appimage";
    const auto target = dir.path() / "Tarvi.AppImage";
    // Source 0600, target 0700 and a umask of 077 still give 0755, so the mode is set explicitly
    // rather than copied or left to the umask.
    ASSERT_TRUE(platform::fs::writeFile(source, "new image", 0600));
    ASSERT_TRUE(platform::fs::writeFile(target, "old image", 0700));
    const mode_t old = ::umask(077);
    const platform::Status s = replaceFile(source, target);
    ::umask(old);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(platform::fs::readFile(target).value_or(""), "new image");
    EXPECT_EQ(fileMode(target), 0755u);
    // The temporary target.new file does not remain.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Tarvi.AppImage.new"));

    // Nothing but a regular file replaces the image: a job naming a device or a FIFO read for ever.
    const std::filesystem::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A missing file, a character device and a FIFO are each refused, and the target keeps its new
    // bytes.
    for (const std::filesystem::path& bad : {dir.path() / "absent", std::filesystem::path("/dev/zero"), fifo})
        EXPECT_FALSE(replaceFile(bad, target)) << bad;
    EXPECT_EQ(platform::fs::readFile(target).value_or(""), "new image");
}

TEST(WaitPortFree, FreeAndTaken)
{
    // Port 0 lets the system pick a free port, which held keeps bound.
    auto held = platform::http::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(held);
    // With the port still held, the wait gives up after its 120 ms limit.
    EXPECT_FALSE(waitPortFree(held->port(), std::chrono::milliseconds(120), std::chrono::milliseconds(40)));
    const int port = held->port();
    *held = std::move(*platform::http::Listener::bind("127.0.0.1", 0)); // releases the first port
    // Once released, the same port reads as free well within the 5 s limit.
    EXPECT_TRUE(waitPortFree(port, std::chrono::seconds(5)));
}

TEST(UpdateLog, LocalTimeStamps)
{
    // This is the same stamp pattern that messages() strips.
    EXPECT_TRUE(testsupport::matchWhole(rfc3339Local(std::chrono::system_clock::now()),
                                        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)"));
    // Unopenable log: messages are dropped, nothing fails.
    UpdateLog log("/nonexistent-folder/update.log");
    log.write("dropped");
}

} // namespace
} // namespace tarvikvx::update
