#pragma once

// The updater keeps the helper current: it fetches the signed update manifest 90 seconds after
// start and every 6 hours, downloads a newer installer of this build's kind, checks its SHA-256
// and keeps it ready; installing writes a job file, copies the helper's own executable beside the
// installer and starts that copy in the update-application mode.
//
//   auto updater = NewUpdater(config);   // state "idle"
//   updater->start();                    // the schedule (only a watchdog when AutoUpdate is false)
//   ... updater->CheckNow(); updater->InstallNow(); updater->UpdateSnapshot();
//   updater->stop();

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.hpp"
#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "ui/status.hpp"
#include "update/kinds.hpp"
#include "updatefeed/feed.hpp"

namespace tarvikvx::update {

inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateChecking = "checking";
inline constexpr std::string_view kStateUpToDate = "uptodate";
inline constexpr std::string_view kStateManual = "manual";
inline constexpr std::string_view kStateDownloading = "downloading";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateInstalling = "installing";
inline constexpr std::string_view kStateError = "error";

inline constexpr std::size_t kManifestLimit = 1 << 20;
inline constexpr std::size_t kSignatureLimit = 4096;
inline constexpr std::size_t kInstallerLimit = std::size_t{512} << 20;
// Redirects an update address may take before it counts as a loop.
inline constexpr int kMaxUpdateRedirects = 10;
inline constexpr std::string_view kUpdateUserAgent = "TarviKvxHelper";

// Answers in place of HTTP when it returns a value (bytes or an error); nullopt lets HTTP answer.
using FetchOverride = std::function<std::optional<platform::Result<std::string>>(const std::string& url)>;

// The updater's reach into the platform; productionUpdaterOps() holds the real ones.
struct UpdaterOps {
    std::function<std::string()> kind; // updateArtifactKind
    std::function<void(std::string_view title, std::string_view message)> notify;
    FetchOverride fetchOverride;                                             // empty: absent
    platform::http::FetchFn get;                                             // HTTP GET
    std::function<platform::Result<std::filesystem::path>()> selfExecutable; // the running program's path
    std::function<platform::Result<std::string>()> readSelf;                 // the running program's bytes
    std::function<platform::Result<std::filesystem::path>()> makeDownloadDir;
    platform::process::StartFn start; // start without waiting
    // Runs the shutdown hook and ends the process with status 0 (an installation that replaces
    // the running program). Returns only in tests.
    std::function<void()> exitForInstall;
    Getenv getenv;
    // The AppImage this process runs from (runningAppImage), or empty.
    std::function<std::string()> appImage;
    std::string manualUpdateText; // "<site host>/indir adresinden güncelleyebilirsin."
};

struct UpdaterTimes {
    std::chrono::milliseconds firstCheck{std::chrono::seconds(90)};
    std::chrono::milliseconds period{std::chrono::hours(6)};
    std::chrono::milliseconds watchdog{std::chrono::seconds(180)};
    std::chrono::milliseconds manifestTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds downloadTimeout{std::chrono::seconds(900)};
};

UpdaterOps productionUpdaterOps();

// Redirects stay on the addresses a manifest may name for downloads.
bool updateRedirectAllowed(std::string_view url);

class Updater final : public ui::UpdateStatusProvider {
public:
    struct Fields {
        std::string state;
        std::string latest;
        std::string kind;
        std::string installerPath;
        std::string notifiedVersion;
    };

    Updater(Config cfg, std::string pubKeyHex, UpdaterOps ops, UpdaterTimes times = {});
    ~Updater() override;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The schedule task (Run): the first check after `firstCheck`, then every `period` counted from
    // the end of the previous check; with automatic updates off no check is made on its own. The
    // task also runs the installation watchdog.
    void start();
    // Wakes and joins the task and aborts a transfer in progress; returns promptly.
    void stop();

    // One check cycle; returns at once while a check, download or installation is under way.
    void CheckNow();
    // Installs the ready installer; does nothing unless the state is "ready".
    void InstallNow();

    ui::UpdateStatus UpdateSnapshot() override;
    Fields fields() const;

private:
    platform::Result<updatefeed::Manifest> fetchManifest();
    platform::Result<std::string> fetchBytes(const std::string& url, std::size_t limit);
    platform::Result<std::filesystem::path> download(const std::string& kind, const std::string& url,
                                                     const std::string& sha256);
    void setState(std::string_view state, std::string latest = {}, std::string kind = {},
                  std::string installerPath = {});
    void setError(std::string_view context, const platform::Error& error);
    void notifyOnce(const std::string& version, const std::string& title, const std::string& message);
    platform::Status copySelfTo(const std::filesystem::path& path);
    platform::http::ClientRequest updateRequest(const std::string& url, std::chrono::milliseconds timeout,
                                                std::size_t limit) const;
    void run(std::stop_token stop);

    const Config cfg_;
    const std::string pubKeyHex_;
    const UpdaterOps ops_;
    const UpdaterTimes times_;

    mutable std::mutex mu_; // guards the fields below and the watchdog deadline
    std::string state_{kStateIdle};
    std::string latest_;
    std::string kind_;
    std::string installerPath_;
    std::string notifiedVersion_;
    std::optional<std::chrono::steady_clock::time_point> watchdogDeadline_;
    platform::Sleeper wake_; // the update task's wait; woken when the watchdog deadline changes

    std::stop_source stopping_;
    std::jthread task_;
};

// An updater with the build's key, this build's kind and the platform's operations. `exitForInstall`
// runs the shutdown hook and ends the process.
std::shared_ptr<Updater> NewUpdater(const Config& cfg, std::function<void()> exitForInstall);

} // namespace tarvikvx::update
