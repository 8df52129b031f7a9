/*
 * Drives Updater against a local FeedServer through the fixture's helpers. Tests publish a signed
 * manifest with artifacts per kind, build an updater with make(), then call CheckNow or
 * InstallNow. They read the outcome back from fields(), UpdateSnapshot(), the logged contexts, the
 * collected notes, the started commands and the server's request counts. The cases cover the
 * states idle, downloading, ready, manual, uptodate, installing and error, digest and signature
 * refusals, hosts hidden behind loopback addresses, one announcement per version, the install job
 * for the helper copy, and scheduling with start and stop. Fixture members such as kind_,
 * selfPath_, env_ and startFails_ are set before make() so that the next updater built sees them.
 */
#include <functional>
#include <future>
#include <vector>

#include "update/job.hpp"
#include "updater_fixture.hpp"

namespace tarvikvx::update {
namespace {

using testing::FeedServer;
using testing::fileMode;
using testing::waitFor;

// An empty subclass, so the tests below share the fixture's temporary folder, feed server, signer
// and captured side effects under one suite name.
class UpdaterCheck : public testing::UpdaterFixture {};

TEST_F(UpdaterCheck, NewerVersionIsDownloadedVerifiedAndAnnouncedOnce)
{
    const std::string installer = "deb package bytes";
    // The inner brace carries only the bytes, with no digest of its own, so the published digest
    // matches what is served; the next test passes a second element to make them differ.
    publish("1.0.7", {{"linux-amd64-deb", {installer}}});
    auto u = make();
    EXPECT_EQ(u->UpdateSnapshot().State, "idle");

    u->CheckNow();
    // The fields are copied into f so the first installer path is still at hand after later
    // checks.
    const Updater::Fields f = u->fields();
    EXPECT_EQ(f.state, "ready");
    EXPECT_EQ(f.latest, "1.0.7");
    EXPECT_EQ(f.kind, "linux-amd64-deb");
    // The installer is saved as pkg.deb in a fresh folder whose name starts with tarvikvx-update-,
    // and is given mode 0644.
    EXPECT_EQ(std::filesystem::path(f.installerPath).filename(), "pkg.deb");
    EXPECT_TRUE(
        std::filesystem::path(f.installerPath).parent_path().filename().string().starts_with("tarvikvx-update-"));
    EXPECT_EQ(platform::fs::readFile(f.installerPath).value_or(""), installer);
    EXPECT_EQ(fileMode(f.installerPath), 0644u);
    // logged(context) gives the technical text recorded under that message, here the version and
    // kind.
    EXPECT_EQ(logged("Güncelleme indirildi"), "version=1.0.7 kind=linux-amd64-deb");
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0].title, "Yeni sürüm indirildi: 1.0.7");
    EXPECT_EQ(notes()[0].message, "Saat yanındaki Tarvi KVX Helper menüsünden kurabilirsin.");
    EXPECT_EQ(u->UpdateSnapshot().LatestVersion, "1.0.7");
    // Not one of the kinds installed without asking.
    EXPECT_TRUE(started().empty());

    // The installer still there: ready again without a download or a second notification.
    u->CheckNow();
    // The second check finds the file still there, so the package path is still counted once and
    // no note is added.
    EXPECT_EQ(u->fields().state, "ready");
    EXPECT_EQ(feed_.count("/pkg/linux-amd64-deb"), 1);
    EXPECT_EQ(notes().size(), 1u);

    // Deleted: downloaded anew.
    std::filesystem::remove(f.installerPath);
    // With the file gone the package is fetched again (count 2), yet no note is added:
    // announcements go by version, not by download.
    u->CheckNow();
    EXPECT_EQ(u->fields().state, "ready");
    EXPECT_EQ(feed_.count("/pkg/linux-amd64-deb"), 2);
    EXPECT_EQ(platform::fs::readFile(u->fields().installerPath).value_or(""), installer);
    EXPECT_EQ(notes().size(), 1u);
}

TEST_F(UpdaterCheck, WrongDigestLeavesNothingBehind)
{
    // The served bytes differ from the bytes whose digest the manifest carries, so the hash check
    // after the download refuses them with 'sha256 uyuşmuyor'.
    publish("1.0.7", {{"linux-amd64-deb", {"tampered bytes", updatefeed::Sha256Hex("original bytes")}}});
    auto u = make();
    u->CheckNow();
    EXPECT_EQ(u->fields().state, "error");
    EXPECT_EQ(u->fields().installerPath, "");
    EXPECT_EQ(logged("Güncelleme indirilemedi"), "sha256 uyuşmuyor");
    EXPECT_TRUE(downloadedFiles().empty());
    EXPECT_TRUE(notes().empty());
}

// Plain HTTP goes only to this computer: user information cannot put another host (127.0.0.2 here)
// behind an address that begins "http://127.0.0.1:", neither in the manifest's address, nor in an
// artifact's, nor in a redirect of either. Nothing is ever asked of the other host.
TEST_F(UpdaterCheck, UserInformationNeverLeadsToAnotherHost)
{
    FeedServer other("127.0.0.2");
    const std::string installer = "installer from elsewhere";
    const std::string smuggled = "http://127.0.0.1:x@127.0.0.2:" + std::to_string(other.port());
    // Builds a manifest whose one artifact points at artifactURL, signs it with the signer the
    // updater trusts, serves it from the other server and returns the text, so it can also be put
    // on the main feed.
    const auto signedManifest = [&](const std::string& artifactURL) {
        const std::string text = R"({"schema":1,"version":"1.0.7","artifacts":{"linux-amd64-deb":{"url":")" +
            artifactURL + R"(","sha256":")" + updatefeed::Sha256Hex(installer) + "\"}}}";
        other.put("/feed/latest.json", text);
        other.put("/feed/latest.json.sig", signer_.sign(text));
        return text;
    };
    other.put("/pkg", installer);

    // Each case names a route, arranges the servers or the environment for it, and gives the log
    // context plus a part of the technical text the refusal must leave.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string context;
        std::string technicalPart;
    };
    const std::vector<Case> cases{
        {"artifact address",
         [&] {
             // Here the signed manifest itself names the smuggled address, so the content rules
             // refuse it after the signature has verified.
             const std::string text = signedManifest(smuggled + "/pkg");
             feed_.put("/feed/latest.json", text);
             feed_.put("/feed/latest.json.sig", signer_.sign(text));
         },
         "Manifest alınamadı", "linux-amd64-deb icin izin verilmeyen url"},
        {"manifest redirect",
         [&] {
             signedManifest("https://u.example/pkg");
             feed_.put("/feed/latest.json", FeedServer::Answer{302, "", smuggled + "/feed/latest.json"});
         },
         "Manifest alınamadı",
         "redirect to http://127.0.0.2:" + std::to_string(other.port()) + "/feed/latest.json refused"},
        {"artifact redirect",
         [&] {
             // A genuine manifest is published and the package path then answers 307 to the other
             // host, so the refusal comes from the download step, under its own context.
             publish("1.0.7", {{"linux-amd64-deb", {installer}}});
             feed_.put("/pkg/linux-amd64-deb", FeedServer::Answer{307, "", smuggled + "/pkg"});
         },
         "Güncelleme indirilemedi", "redirect to http://127.0.0.2:" + std::to_string(other.port()) + "/pkg refused"},
        {"manifest address",
         [&] {
             signedManifest("https://u.example/pkg");
             // The manifest address itself carries the smuggled host. It is set after the loop's
             // default, so it applies to this case only.
             env_["TARVIKVX_UPDATE_MANIFEST_URL"] = smuggled + "/feed/latest.json";
         },
         "Manifest alınamadı",
         "http://127.0.0.2:" + std::to_string(other.port()) + "/feed/latest.json icin izin verilmeyen url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the main feed's address, because the last case overwrites this
        // variable.
        env_["TARVIKVX_UPDATE_MANIFEST_URL"] = feed_.url("/feed/latest.json");
        c.arrange();
        auto u = make();
        u->CheckNow();
        EXPECT_EQ(u->fields().state, "error");
        // Only the key part of the refusal must occur in the logged text, which is printed in full
        // on failure.
        EXPECT_NE(logged(c.context).find(c.technicalPart), std::string::npos) << logged(c.context);
        EXPECT_TRUE(downloadedFiles().empty());
        // Not a single request may reach the other host, whether for the manifest, the signature
        // or the package.
        EXPECT_TRUE(other.requests().empty()) << ::testing::PrintToString(other.requests());
    }
}

TEST_F(UpdaterCheck, FailedDownloadsLeaveNothingBehind)
{
    publish("1.0.7", {{"linux-amd64-deb", {"x"}}});
    // The package path is removed after publishing: the manifest is valid, but the download gets a
    // 404 and leaves no partial file.
    feed_.remove("/pkg/linux-amd64-deb");
    auto u = make();
    u->CheckNow();
    EXPECT_EQ(u->fields().state, "error");
    EXPECT_EQ(logged("Güncelleme indirilemedi"), "indirme http 404");
    EXPECT_TRUE(downloadedFiles().empty());
}

TEST_F(UpdaterCheck, SameOrOlderVersionIsUpToDate)
{
    // Each of these versions compares at or below the version the fixture builds with; '1.0'
    // counts as 1.0.0. So the state is uptodate, no package is fetched and LatestVersion stays
    // empty.
    for (const std::string v : {"1.0.6", "1.0.5", "1.0"}) {
        publish(v, {{"linux-amd64-deb", {"x"}}});
        auto u = make();
        u->CheckNow();
        EXPECT_EQ(u->fields().state, "uptodate") << v;
        EXPECT_EQ(u->UpdateSnapshot().LatestVersion, "") << v;
    }
    EXPECT_EQ(feed_.count("/pkg/linux-amd64-deb"), 0);
    EXPECT_TRUE(notes().empty());
}

TEST_F(UpdaterCheck, NoInstallerForTheKindIsManualAndAnnouncedOncePerVersion)
{
    // Only a macos-pkg artifact exists, so there is nothing to fetch for this build's kind: the
    // state is manual, with the version still known.
    publish("1.0.7", {{"macos-pkg", {"pkg"}}});
    auto u = make();
    u->CheckNow();
    EXPECT_EQ(u->fields().state, "manual");
    EXPECT_EQ(u->fields().latest, "1.0.7");
    // Checking the same version again adds no note, as the size check below confirms.
    u->CheckNow();
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0].title, "Yeni sürüm var: 1.0.7");
    EXPECT_EQ(notes()[0].message, "tarvikvx.example/indir adresinden güncelleyebilirsin.");

    // A build without an installable kind is manual even when the manifest names "manual".
    kind_ = "manual";
    publish("1.0.8", {{"manual", {"x"}}});
    auto v = make();
    v->CheckNow();
    EXPECT_EQ(v->fields().state, "manual");
    u->CheckNow();
    // The three notes are 1.0.7 from u, then 1.0.8 from v and again 1.0.8 from u's next check.
    EXPECT_EQ(notes().size(), 3u);
    EXPECT_EQ(notes()[2].title, "Yeni sürüm var: 1.0.8");
    // An artifact of kind 'manual' is never downloaded.
    EXPECT_EQ(feed_.count("/pkg/manual"), 0);
}

TEST_F(UpdaterCheck, ManifestFailuresAreErrorsThatKeepTheInstaller)
{
    publish("1.0.7", {{"linux-amd64-deb", {"deb"}}});
    auto u = make();
    u->CheckNow();
    const std::string installer = u->fields().installerPath;
    ASSERT_EQ(u->fields().state, "ready");

    // A re-serialised manifest no longer matches its signature.
    const std::string text = publish("1.0.8", {{"linux-amd64-deb", {"deb"}}});
    // The text is rewritten as '{' plus a newline and indent, then the rest: the same JSON, but
    // different bytes, so the signature over the published bytes fails.
    feed_.put("/feed/latest.json", "{\n  " + text.substr(1));
    u->CheckNow();
    EXPECT_EQ(u->fields().state, "error");
    EXPECT_EQ(logged("Manifest alınamadı"), "manifest imzasi gecersiz");
    // A failed manifest keeps the earlier ready installer, both on disk and in fields().
    EXPECT_TRUE(std::filesystem::exists(installer));
    EXPECT_EQ(u->fields().installerPath, installer);

    feed_.remove("/feed/latest.json.sig");
    u->CheckNow();
    // Without the signature file, the error is the signature's URL followed by ': http 404'.
    EXPECT_EQ(logged("Manifest alınamadı"), feed_.url("/feed/latest.json.sig") + ": http 404");

    // A manifest from another key.
    const testsupport::FeedSigner other;
    feed_.put("/feed/latest.json", text);
    feed_.put("/feed/latest.json.sig", other.sign(text));
    u->CheckNow();
    EXPECT_EQ(logged("Manifest alınamadı"), "manifest imzasi gecersiz");
    EXPECT_EQ(u->fields().state, "error");
}

TEST_F(UpdaterCheck, ManifestAddressFromTheEnvironmentOrTheBuild)
{
    publish("1.0.6", {{"linux-amd64-deb", {"x"}}});
    auto u = make();
    u->CheckNow();
    // A check fetches exactly the manifest, then its signature, from the address in the
    // environment; 1.0.6 is not newer, so nothing else is asked for.
    EXPECT_EQ(feed_.requests(), (std::vector<std::string>{"/feed/latest.json", "/feed/latest.json.sig"}));

    // An environment that answers empty for every name makes updateManifestURL fall back to an
    // HTTPS address built into the program.
    const Getenv none = [](const char*) { return std::string(); };
    EXPECT_TRUE(updateManifestURL(none).ends_with("/tarvikvxartifacts/latest.json"));
    EXPECT_TRUE(updateManifestURL(none).starts_with("https://"));
}

TEST_F(UpdaterCheck, InstallNowDoesNothingUnlessReady)
{
    auto u = make();
    // InstallNow from idle, and later from manual, leaves the state as it was and starts no
    // process.
    u->InstallNow();
    EXPECT_EQ(u->fields().state, "idle");
    publish("1.0.7", {{"macos-pkg", {"pkg"}}});
    u->CheckNow();
    u->InstallNow();
    EXPECT_EQ(u->fields().state, "manual");
    EXPECT_TRUE(started().empty());
}

TEST_F(UpdaterCheck, InstallWritesTheJobCopiesItselfAndStartsTheCopy)
{
    selfPath_ = tmp_.path() / "helper-image";
    // The updater copies its own executable from selfPath_. A small script written with mode 0600
    // lets the test check the copy's content and its new mode, 0755.
    ASSERT_TRUE(platform::fs::writeFile(selfPath_, "#!/bin/sh\nexit 0\n", 0600));
    publish("1.0.7", {{"linux-amd64-deb", {"deb"}}});
    Config cfg;
    cfg.Port = 40123;
    UpdaterTimes times;
    // The watchdog is cut to 50 ms so that the return to ready awaited below comes quickly.
    times.watchdog = std::chrono::milliseconds(50);
    auto u = make(cfg, times);
    u->start();
    u->CheckNow();
    ASSERT_EQ(u->fields().state, "ready");
    const std::filesystem::path folder = std::filesystem::path(u->fields().installerPath).parent_path();

    u->InstallNow();
    ASSERT_EQ(started().size(), 1u);
    const std::filesystem::path bin = folder / "tarvikvx-update-bin";
    const std::filesystem::path job = folder / "job.json";
    // The copy is started with --apply-update and the job path; the binary, the job and the
    // installer share one folder.
    EXPECT_EQ(started()[0], (std::vector<std::string>{bin.string(), "--apply-update", job.string()}));
    EXPECT_EQ(platform::fs::readFile(bin).value_or(""), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(fileMode(bin), 0755u);
    EXPECT_EQ(fileMode(job), 0644u);
    // The job is JSON with a two-space indent and members in this order. The port comes from
    // cfg.Port, relaunch is the installed helper's path, and the log path lies beside the
    // installer. exitFirst is false, which matches exits() staying 0 below.
    EXPECT_EQ(platform::fs::readFile(job).value_or(""),
              "{\n"
              "  \"port\": 40123,\n"
              "  \"kind\": \"linux-amd64-deb\",\n"
              "  \"installer\": \"" +
                  (folder / "pkg.deb").string() +
                  "\",\n"
                  "  \"relaunch\": \"/usr/lib/tarvikvx-helper/tarvikvx-helper\",\n"
                  "  \"exitFirst\": false,\n"
                  "  \"logPath\": \"" +
                  (folder / "update.log").string() +
                  "\"\n"
                  "}");
    EXPECT_EQ(logged("Güncelleme kurulumu başlatıldı"), "version=1.0.7 kind=linux-amd64-deb");
    EXPECT_EQ(exits(), 0);

    // The helper was not replaced in time: the installation is offered again.
    EXPECT_TRUE(waitFor([&] { return u->fields().state == "ready"; }));
    // Once offered again, InstallNow starts a second copy.
    u->InstallNow();
    EXPECT_EQ(started().size(), 2u);
    u->stop();
}

TEST_F(UpdaterCheck, InstallFailuresAreErrors)
{
    publish("1.0.7", {{"linux-amd64-deb", {"deb"}}});
    auto u = make();
    u->CheckNow();
    // startFails_ makes the fixture's process start fail; the logged text is 'start', the copied
    // binary's path, then the error.
    startFails_ = true;
    u->InstallNow();
    EXPECT_EQ(u->fields().state, "error");
    EXPECT_EQ(logged("Güncelleyici başlatılamadı"),
              "start " +
                  (std::filesystem::path(u->fields().installerPath).parent_path() / "tarvikvx-update-bin").string() +
                  ": Permission denied");

    // The installer is kept: a new check makes it ready again; without a readable self the copy fails.
    u->CheckNow();
    // The installer kept through the failed start lets the next check return to ready.
    ASSERT_EQ(u->fields().state, "ready");
    selfPath_ = tmp_.path() / "no-such-executable";
    auto w = make();
    w->CheckNow();
    w->InstallNow();
    EXPECT_EQ(w->fields().state, "error");
    EXPECT_NE(logged("Güncelleyici kopyalanamadı"), "<none>");
}

TEST_F(UpdaterCheck, AppImageIsInstalledAtOnceAndTheHelperExits)
{
    kind_ = "linux-x86_64-appimage";
    // An AppImage build whose own image path is appImage_: the update starts right after the
    // download, the state is installing and the helper exits once, with no note.
    appImage_ = (tmp_.path() / "Tarvi.AppImage").string();
    publish("1.0.7", {{"linux-x86_64-appimage", {"image"}}});
    auto u = make();
    u->CheckNow();
    EXPECT_EQ(u->fields().state, "installing");
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(exits(), 1);
    EXPECT_TRUE(notes().empty());
    // The third argument of the started command is the job path; the job read back has exitFirst
    // set and names the AppImage as what to relaunch.
    const platform::Result<updateJob> job = readUpdateJob(started()[0][2]);
    ASSERT_TRUE(job) << job.error().text();
    EXPECT_TRUE(job->ExitFirst);
    EXPECT_EQ(job->Relaunch, appImage_);
    EXPECT_EQ(job->Kind, "linux-x86_64-appimage");
}

TEST_F(UpdaterCheck, WithAutomaticUpdatesOffNothingRunsOnItsOwnAndNothingInstallsUnasked)
{
    kind_ = "linux-x86_64-appimage";
    publish("1.0.7", {{"linux-x86_64-appimage", {"image"}}});
    Config cfg;
    cfg.AutoUpdate = false;
    UpdaterTimes times;
    // With automatic updates off and the first check due at once, start() only logs the
    // switch-off, once, and asks nothing of the feed.
    times.firstCheck = std::chrono::milliseconds(0);
    auto u = make(cfg, times);
    u->start();
    ASSERT_TRUE(waitFor([&] { return loggedCount("Otomatik güncelleme kapalı") == 1; }));
    EXPECT_TRUE(feed_.requests().empty());

    u->CheckNow(); // from the menu
    // A manual check still downloads and announces, but even this kind, installed at once with
    // updates on, is not started.
    EXPECT_EQ(u->fields().state, "ready");
    EXPECT_TRUE(started().empty());
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0].title, "Yeni sürüm indirildi: 1.0.7");
    u->stop();
    // The only manifest fetch was the one asked for from the menu.
    EXPECT_EQ(feed_.count("/feed/latest.json"), 1);
}

TEST_F(UpdaterCheck, ScheduleChecksOnItsOwn)
{
    publish("1.0.7", {{"macos-pkg", {"pkg"}}});
    UpdaterTimes times;
    times.firstCheck = std::chrono::milliseconds(0);
    // A zero first delay and a 1 ms period make the updater fetch the manifest again and again;
    // with only macos-pkg published, each check is manual and the version is announced once.
    times.period = std::chrono::milliseconds(1);
    auto u = make({}, times);
    u->start();
    EXPECT_TRUE(waitFor([&] { return feed_.count("/feed/latest.json") >= 2; }));
    u->stop();
    // A check cut short by the stop may end in "error"; every finished one announced nothing new.
    EXPECT_EQ(notes().size(), 1u);
}

TEST_F(UpdaterCheck, StopAbortsAHangingDownloadAndConcurrentChecksReturnAtOnce)
{
    publish("1.0.7", {{"linux-amd64-deb", {"deb"}}});
    // The last flag makes the server send the partial body 'de' and then hang, so the download
    // never finishes.
    feed_.put("/pkg/linux-amd64-deb", testing::FeedServer::Answer{200, "de", "", true});
    auto u = make();
    u->start();
    // CheckNow runs on another thread because it blocks in the hanging download.
    auto check = std::async(std::launch::async, [&] { u->CheckNow(); });
    ASSERT_TRUE(feed_.waitHanging());
    EXPECT_EQ(u->fields().state, "downloading");
    EXPECT_EQ(u->UpdateSnapshot().LatestVersion, "1.0.7");
    u->CheckNow(); // returns at once: a download is under way
    // The manifest was fetched once: the second CheckNow did not start a check of its own.
    EXPECT_EQ(feed_.count("/feed/latest.json"), 1);
    // stop() must abort the hung transfer so that check.get() returns. The cut download ends in
    // error and leaves no file.
    u->stop();
    check.get();
    EXPECT_EQ(u->fields().state, "error");
    EXPECT_TRUE(downloadedFiles().empty());
}

TEST_F(UpdaterCheck, FetchOverrideAnswersInPlaceOfHttp)
{
    const std::string text =
        R"({"schema":1,"version":"1.0.9","artifacts":{"linux-amd64-deb":{"url":"https://u.example/pkg.deb","sha256":")" +
        updatefeed::Sha256Hex("override deb") + "\"}}}";
    UpdaterOps o = ops();
    // Answers the manifest, the signature and the package from memory, by URL; nullopt means the
    // override has no answer for that URL.
    o.fetchOverride = [&](const std::string& url) -> std::optional<platform::Result<std::string>> {
        if (url.ends_with(".json"))
            return text;
        if (url.ends_with(".sig"))
            return signer_.sign(text);
        if (url == "https://u.example/pkg.deb")
            return std::string("override deb");
        return std::nullopt;
    };
    // Built directly, with an empty config, the test signer's public key and the adjusted ops,
    // rather than through make().
    Updater u({}, signer_.publicKeyHex(), o);
    u.CheckNow();
    EXPECT_EQ(u.fields().state, "ready");
    EXPECT_EQ(platform::fs::readFile(u.fields().installerPath).value_or(""), "override deb");
    // Every answer came from the override: not one request reached the feed server.
    EXPECT_TRUE(feed_.requests().empty());
}

} // namespace
} // namespace tarvikvx::update
