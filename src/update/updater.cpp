/*
 * Runs the background update cycle. A task thread sleeps until the next scheduled check or an
 * installation watchdog deadline. It then fetches and verifies the signed manifest, compares the
 * manifest's version with the running one and, for a known installer kind, streams the installer
 * into a temporary folder while hashing it. A ready installer is handed to a copy of this
 * executable, started with "--apply-update" and a job file. The state shared with callers sits
 * behind mu_, which is released around network work, file work and waits, and every outside effect
 * goes through the function members of UpdaterOps.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "core/paths.hpp"
#include "core/site.hpp"
#include "core/version.hpp"
#include "platform/fs.hpp"
#include "platform/http/address.hpp"
#include "smartlog/logger.hpp"
#include "ui/desktop.hpp"
#include "update/job.hpp"
#include "updatefeed/digest.hpp"
#include "updatefeed/semver.hpp"

namespace tarvikvx::update {

namespace fs = platform::fs;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// The downloaded installer, written as it arrives and hashed on the way.
class InstallerFile {
public:
    // Opens with truncation, so a leftover file at the path is emptied. The explicit fchmod sets
    // 0644 even when the file already existed or the umask narrowed open's mode. If fchmod fails,
    // f is dropped with the returned error and its destructor closes the descriptor.
    static Result<InstallerFile> create(const std::filesystem::path& path)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return platform::fail(fs::sysError("open", path, errno));
        InstallerFile f(fd, path);
        if (::fchmod(fd, 0644) != 0)
            return platform::fail(fs::sysError("chmod", path, errno));
        return f;
    }
    // Moving leaves -1 in the source, so only one object ever closes the descriptor.
    InstallerFile(InstallerFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
    InstallerFile& operator=(InstallerFile&&) = delete;
    ~InstallerFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // A write may accept fewer bytes than asked. The loop moves past what was written and retries
    // after a signal interruption, so a piece is either written whole or an error is returned.
    Status write(std::string_view data)
    {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return platform::fail(fs::sysError("write", path_, errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return platform::ok();
    }
    // The descriptor is set to -1 before closing, so the destructor never closes it a second time,
    // even after a failed close.
    Status close()
    {
        const int rc = ::close(std::exchange(fd_, -1));
        if (rc != 0)
            return platform::fail(fs::sysError("close", path_, errno));
        return platform::ok();
    }

private:
    InstallerFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
};

// The states in which a check must not start: a check or download is already running, or an
// installation is underway.
bool busy(std::string_view state)
{
    return state == kStateChecking || state == kStateDownloading || state == kStateInstalling;
}

} // namespace

bool updateRedirectAllowed(std::string_view url) { return updatefeed::isAllowedDownloadURL(url); }

// A GET of an update address: every hop of a redirect held to the rule of the first address, only a
// 200 answer's body kept, ended by the updater's stop.
platform::http::ClientRequest Updater::updateRequest(const std::string& url, std::chrono::milliseconds timeout,
                                                     std::size_t limit) const
{
    platform::http::ClientRequest request;
    request.url = url;
    request.timeout = timeout;
    request.maxBodyBytes = limit;
    request.bodyOnlyOnOK = true;
    request.maxRedirects = kMaxUpdateRedirects;
    // Every hop is held to the same address rule as the first address, applied to the URL of the
    // parsed address.
    request.redirectAllowed = [](const platform::http::Address& a) { return updateRedirectAllowed(a.url); };
    request.userAgent = std::string(kUpdateUserAgent);
    // Tied to the updater's stop source, so stop() also ends a transfer that is in progress.
    request.stop = stopping_.get_token();
    return request;
}

Updater::Updater(Config cfg, std::string pubKeyHex, UpdaterOps ops, UpdaterTimes times)
    : cfg_(std::move(cfg)), pubKeyHex_(std::move(pubKeyHex)), ops_(std::move(ops)), times_(times)
{}

Updater::~Updater() { stop(); }

// A second call while the task exists does nothing. The task watches stopping_'s token, which is
// the one stop() requests, not the jthread's own token.
void Updater::start()
{
    if (task_.joinable())
        return;
    task_ = std::jthread([this] { run(stopping_.get_token()); });
}

// Requests the stop first, so that a sleeping wait or a running transfer ends, then waits for the
// task. The destructor relies on this, so the task never outlives the object.
void Updater::stop()
{
    stopping_.request_stop();
    if (task_.joinable())
        task_.join();
}

// The lock is held while deadlines are read and changed. It is released for the wait and for
// CheckNow, which takes mu_ itself.
void Updater::run(std::stop_token stop)
{
    const bool automatic = cfg_.AutoUpdateEnabled();
    if (!automatic)
        smartlog::logger().Info("update", "Otomatik güncelleme kapalı");
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> nextCheck;
    // With automatic updates off, no check is ever scheduled; the loop then wakes only for a
    // watchdog deadline or a stop.
    if (automatic)
        nextCheck = Clock::now() + times_.firstCheck;

    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        std::optional<Clock::time_point> until = nextCheck;
        // Sleeps until the earlier of the next check and the watchdog deadline; with neither set,
        // it sleeps until a wake or a stop.
        if (watchdogDeadline_ && (!until || *watchdogDeadline_ < *until))
            until = watchdogDeadline_;
        // A new watchdog deadline set while the lock is out wakes the sleeper; that wake is kept, so
        // the wait below returns at once and the deadline is looked at again.
        lock.unlock();
        const platform::WaitEnd end = until ? wake_.waitUntil(*until, stop) : wake_.wait(stop);
        lock.lock();
        if (end == platform::WaitEnd::stopped)
            break;

        const Clock::time_point now = Clock::now();
        if (watchdogDeadline_ && now >= *watchdogDeadline_) {
            // The installation did not replace the helper in time: offer it again.
            watchdogDeadline_.reset();
            // Only an installation still marked as running goes back to Ready; a state that
            // changed in the meantime is kept.
            if (state_ == kStateInstalling)
                state_ = kStateReady;
        }
        if (nextCheck && now >= *nextCheck) {
            lock.unlock();
            CheckNow();
            lock.lock();
            // Measured from the end of the check, so a slow check pushes later ones back: with a
            // 6-hour period and a check that takes 2 minutes, checks start 6 h 2 min apart.
            nextCheck = Clock::now() + times_.period;
        }
    }
}

// Moves through Checking to UpToDate, Manual, Ready (possibly by way of Downloading) or Error. The
// Checking mark is set under the lock, which keeps a second call from starting while this one
// works without the lock.
void Updater::CheckNow()
{
    {
        const std::lock_guard lock(mu_);
        if (busy(state_))
            return;
        state_ = kStateChecking;
    }

    Result<updatefeed::Manifest> manifest = fetchManifest();
    if (!manifest) {
        setError("Manifest alınamadı", manifest.error());
        return;
    }
    const std::string version = manifest->Version;
    // A manifest version equal to or older than the running one ends the check.
    if (updatefeed::CompareSemver(version, kVersion) <= 0) {
        setState(kStateUpToDate);
        return;
    }

    // Without a kind function, the build counts as manual.
    const std::string kind = ops_.kind ? ops_.kind() : std::string(kKindManual);
    const auto artifact = manifest->Artifacts.find(kind);
    // There is no installer for this build, either because the kind is manual or because the
    // manifest lacks the kind. The user is then told once per version to update by hand.
    if (kind == kKindManual || artifact == manifest->Artifacts.end()) {
        setState(kStateManual, version);
        notifyOnce(version, "Yeni sürüm var: " + version, ops_.manualUpdateText);
        return;
    }

    {
        const std::lock_guard lock(mu_);
        // An installer already downloaded for this same version is reused if its file still
        // exists. The state returns to Ready without downloading, notifying or installing
        // automatically again. This is also how an installer left behind by a failed install start
        // is offered again.
        if (!installerPath_.empty() && latest_ == version) {
            const Result<bool> present = fs::exists(installerPath_);
            if (present && *present) {
                state_ = kStateReady;
                return;
            }
        }
        state_ = kStateDownloading;
        // latest_ is recorded before the download, so a snapshot taken during the download shows
        // the version being fetched.
        latest_ = version;
    }

    const Result<std::filesystem::path> installer = download(kind, artifact->second.URL, artifact->second.Sha256);
    if (!installer) {
        setError("Güncelleme indirilemedi", installer.error());
        return;
    }
    setState(kStateReady, version, kind, installer->string());
    smartlog::logger().Info("update", "Güncelleme indirildi", "version=" + version + " kind=" + kind);

    // Automatic install is decided from the current setting, not from the one read when the task
    // started.
    if (cfg_.AutoUpdateEnabled() && shouldAutoInstall(kind)) {
        InstallNow();
        return;
    }
    notifyOnce(version, "Yeni sürüm indirildi: " + version, "Saat yanındaki Tarvi KVX Helper menüsünden kurabilirsin.");
}

// Only a Ready installer is taken. The fields are copied under the lock and the rest runs without
// it, while the Installing state keeps checks and other installs out.
void Updater::InstallNow()
{
    std::string kind;
    std::string installer;
    std::string version;
    {
        const std::lock_guard lock(mu_);
        if (state_ != kStateReady)
            return;
        state_ = kStateInstalling;
        kind = kind_;
        installer = installerPath_;
        version = latest_;
    }

    const std::filesystem::path folder = std::filesystem::path(installer).parent_path();
    const Result<std::filesystem::path> self = ops_.selfExecutable
        ? ops_.selfExecutable()
        : Result<std::filesystem::path>(platform::fail("cannot find executable path"));
    updateJob job;
    job.Port = cfg_.Port;
    job.Kind = kind;
    job.Installer = installer;
    // When the executable path is unknown, an empty path is passed. That still gives fixed targets
    // for the macOS, DEB and RPM kinds, and the AppImage path for the AppImage kind when it is
    // known.
    job.Relaunch = updateRelaunchTarget(kind, self ? *self : std::filesystem::path(),
                                        ops_.appImage ? ops_.appImage() : std::string());
    // The kinds that replace the running helper need it gone first; the flag tells the apply mode
    // to wait until the port is free.
    job.ExitFirst = shouldAutoInstall(kind);
    job.LogPath = (folder / "update.log").string();

    // The job file, the log and the copied executable all sit in the installer's folder made by
    // makeDownloadDir.
    const std::filesystem::path jobPath = folder / "job.json";
    if (Status s = writeUpdateJob(jobPath, job); !s) {
        setError("Güncelleme işi yazılamadı", s.error());
        return;
    }
    // The copy lives in the installer's private folder: a fixed name in a shared temporary folder
    // could be prepared by another user and run in our name.
    const std::filesystem::path bin = folder / "tarvikvx-update-bin";
    if (Status s = copySelfTo(bin); !s) {
        setError("Güncelleyici kopyalanamadı", s.error());
        return;
    }
    // The copy runs the apply mode with the job file path as its only other argument.
    const Status started = ops_.start ? ops_.start({bin.string(), "--apply-update", jobPath.string()})
                                      : Status(platform::fail("no process starter"));
    if (!started) {
        setError("Güncelleyici başlatılamadı", started.error());
        return;
    }
    smartlog::logger().Info("update", "Güncelleme kurulumu başlatıldı", "version=" + version + " kind=" + kind);

    // For these kinds the helper hands off and calls the exit hook; the state stays Installing and
    // no watchdog is set.
    if (job.ExitFirst) {
        if (ops_.exitForInstall)
            ops_.exitForInstall();
        return;
    }
    {
        const std::lock_guard lock(mu_);
        // For the other kinds the helper keeps running. If it has not been replaced within the
        // watchdog time, run turns the state back to Ready.
        watchdogDeadline_ = std::chrono::steady_clock::now() + times_.watchdog;
    }
    wake_.wake(); // the task recomputes its wait
}

ui::UpdateStatus Updater::UpdateSnapshot()
{
    const std::lock_guard lock(mu_);
    return ui::UpdateStatus{state_, latest_};
}

// A consistent copy of all fields, taken under one lock.
Updater::Fields Updater::fields() const
{
    const std::lock_guard lock(mu_);
    return Fields{state_, latest_, kind_, installerPath_, notifiedVersion_};
}

Result<updatefeed::Manifest> Updater::fetchManifest()
{
    // Uses ops_.getenv when it is set; otherwise the process environment decides the manifest
    // address.
    const std::string url = updateManifestURL(ops_.getenv ? ops_.getenv : systemGetenv);
    // The manifest and its signature each have their own byte limit.
    const std::string manifest = TRY(fetchBytes(url, kManifestLimit));
    // Checked on its own: appending to an address without a path changes its host.
    const std::string signature = TRY(fetchBytes(url + ".sig", kSignatureLimit));
    // The manifest is checked against its signature with pubKeyHex_ before anything in it is used.
    return updatefeed::Verify(manifest, signature, pubKeyHex_);
}

Result<std::string> Updater::fetchBytes(const std::string& url, std::size_t limit)
{
    // The manifest's address comes from the environment when set: the same rule as for downloads.
    if (!updatefeed::isAllowedDownloadURL(url))
        return platform::fail(platform::http::addressForLog(url) + " icin izin verilmeyen url");
    // An override that answers nullopt lets the real client handle the address. An answer longer
    // than the limit is cut to the limit, not rejected.
    if (ops_.fetchOverride) {
        if (std::optional<Result<std::string>> answer = ops_.fetchOverride(url)) {
            if (*answer && answer->value().size() > limit)
                answer->value().resize(limit);
            return std::move(*answer);
        }
    }
    if (!ops_.get)
        return platform::fail("get " + url + ": no HTTP client");
    const platform::http::ClientResponse answer = TRY(ops_.get(updateRequest(url, times_.manifestTimeout, limit)));
    // Any final status other than 200 is an error.
    if (answer.status != 200)
        return platform::fail(fmt::format("{}: http {}", url, answer.status));
    return answer.body;
}

Result<std::filesystem::path> Updater::download(const std::string& kind, const std::string& url,
                                                const std::string& sha256)
{
    // The kind must have a file name and the URL must pass the download rule before anything is
    // created on disk.
    const std::string_view name = updateInstallerName(kind);
    if (name.empty())
        return platform::fail("bilinmeyen paket turu: " + kind);
    if (!updatefeed::isAllowedDownloadURL(url))
        return platform::fail(kind + " icin izin verilmeyen url");

    if (ops_.fetchOverride) {
        if (std::optional<Result<std::string>> answer = ops_.fetchOverride(url)) {
            // The override path holds the whole installer in memory, cuts it at the installer
            // limit and checks the hash before the folder is made, so a mismatch leaves nothing on
            // disk.
            std::string bytes = TRY(std::move(*answer));
            if (bytes.size() > kInstallerLimit)
                bytes.resize(kInstallerLimit);
            if (updatefeed::Sha256Hex(bytes) != sha256)
                return platform::fail("sha256 uyuşmuyor");
            const std::filesystem::path dir = TRY(ops_.makeDownloadDir());
            const std::filesystem::path path = dir / name;
            if (Status s = fs::writeFileAtomic(path, bytes, 0644); !s) {
                (void)platform::fs::removeTree(dir);
                return std::unexpected(std::move(s.error()));
            }
            return path;
        }
    }
    if (!ops_.get || !ops_.makeDownloadDir)
        return platform::fail("get " + url + ": no HTTP client");

    // Written as it arrives so that a large installer is never held whole; whatever fails below
    // takes the folder with it, so nothing unverified stays on disk.
    const std::filesystem::path dir = TRY(ops_.makeDownloadDir());
    const std::filesystem::path path = dir / name;
    // From here on, every failure removes the whole download folder, including any partly written
    // installer.
    const auto fail = [&](Error e) -> Result<std::filesystem::path> {
        (void)platform::fs::removeTree(dir);
        return std::unexpected(std::move(e));
    };
    Result<InstallerFile> file = InstallerFile::create(path);
    if (!file)
        return fail(std::move(file.error()));
    updatefeed::Sha256Stream digest;
    platform::http::ClientRequest request = updateRequest(url, times_.downloadTimeout, kInstallerLimit);
    // Each piece is hashed and then written in the order it arrives, so the digest covers the same
    // bytes that go to the file.
    request.sink = [&](std::string_view piece) {
        digest.update(piece);
        return file->write(piece);
    };
    const Result<platform::http::ClientResponse> answer = ops_.get(request);
    if (!answer)
        return fail(answer.error());
    if (answer->status != 200)
        return fail(Error(fmt::format("indirme http {}", answer->status)));
    // The file is closed before the hash is compared, so a late write error is caught; the path is
    // returned only after both succeed.
    if (Status s = file->close(); !s)
        return fail(std::move(s.error()));
    // The hex digest is compared as exact text with the manifest's value.
    if (digest.finishHex() != sha256)
        return fail(Error("sha256 uyuşmuyor"));
    return path;
}

// latest_ is always replaced, but an empty kind or installer path keeps the previous one. An
// UpToDate or Manual result therefore leaves the last downloaded installer known, so CheckNow can
// reuse it later.
void Updater::setState(std::string_view state, std::string latest, std::string kind, std::string installerPath)
{
    const std::lock_guard lock(mu_);
    state_ = state;
    latest_ = std::move(latest);
    if (!kind.empty())
        kind_ = std::move(kind);
    if (!installerPath.empty())
        installerPath_ = std::move(installerPath);
}

// Logs the context and the error text outside the lock. Only the state changes; the version, kind
// and installer path are kept.
void Updater::setError(std::string_view context, const Error& error)
{
    smartlog::logger().Warning("update", context, error.text());
    const std::lock_guard lock(mu_);
    state_ = kStateError;
}

// The manual notice and the downloaded notice share notifiedVersion_. One version therefore
// produces at most one notice in this process, whichever comes first.
void Updater::notifyOnce(const std::string& version, const std::string& title, const std::string& message)
{
    {
        const std::lock_guard lock(mu_);
        if (version == notifiedVersion_)
            return;
        notifiedVersion_ = version;
    }
    if (ops_.notify)
        ops_.notify(title, message);
}

// readSelf supplies the bytes of the running program, and the copy is written with executable
// permissions.
Status Updater::copySelfTo(const std::filesystem::path& path)
{
    if (!ops_.readSelf)
        return platform::fail("cannot find executable path");
    const std::string bytes = TRY(ops_.readSelf());
    // Written beside and renamed over: an earlier copy may still be running.
    return fs::writeFileAtomic(path, bytes, 0755);
}

UpdaterOps productionUpdaterOps()
{
    UpdaterOps ops;
    ops.kind = updateArtifactKind;
    ops.notify = [](std::string_view title, std::string_view message) {
        // A failed notification is only logged; the update flow goes on without it.
        if (Status s = ui::Notify(title, message); !s)
            smartlog::logger().Warning("ui", "Bildirim gösterilemedi", s.error().text());
    };
    ops.get = platform::http::fetch;
    ops.selfExecutable = executablePath;
    ops.readSelf = []() -> Result<std::string> {
#ifdef __linux__
        // The image this process runs, even when the file at its path has been replaced since.
        return fs::readFile("/proc/self/exe");
#else
        const std::filesystem::path self = TRY(executablePath());
        return fs::readFile(self);
#endif
    };
    // Each download gets a new temporary folder, which later also holds the job file, the log and
    // the executable copy.
    ops.makeDownloadDir = [] { return fs::makeTempDir("tarvikvx-update-"); };
    ops.start = platform::process::startDetached;
    ops.getenv = systemGetenv;
    ops.appImage = [] { return runningAppImage().string(); };
    ops.manualUpdateText = site().manualUpdateText();
    return ops;
}

// Builds the production ops with the caller's exit hook, and the build's public key for manifest
// signatures.
std::shared_ptr<Updater> NewUpdater(const Config& cfg, std::function<void()> exitForInstall)
{
    UpdaterOps ops = productionUpdaterOps();
    ops.exitForInstall = std::move(exitForInstall);
    return std::make_shared<Updater>(cfg, std::string(build::kUpdatePublicKeyHex), std::move(ops));
}

} // namespace tarvikvx::update
