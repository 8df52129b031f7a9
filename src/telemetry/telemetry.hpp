#pragma once

// The daily anonymous usage report: version, operating system, processor architecture, the loaded
// card vendors, how many signatures were attempted and succeeded since the last report and the last
// few error codes. Nothing is counted or sent before the user has seen the notice about it, nor while
// the user has turned it off in the menu. The counters survive restarts in "telemetry.json".
//
//   auto t = NewTelemetry(telemetryStatePath(), telemetryAllowed);
//   setHelperTelemetry(t);
//   t->start([agg] { return agg->loadedVendorIDs(); }); // first report after 10 minutes
//   ...
//   t->stop();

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
#include <vector>

#include "platform/error.hpp"
#include "telemetry/telemetry_state.hpp"

namespace tarvikvx {

// The body of one report; members in this order.
struct telemetryPayload {
    std::string InstallID;                    // "install_id", left out when empty
    std::string HelperVersion;                // "helper_version"
    std::string OS;                           // "os"
    std::string OSVersion;                    // "os_version"
    std::string Arch;                         // "arch"
    std::vector<std::string> DetectedVendors; // "detected_vendors", [] when empty
    long long SignAttempts24h = 0;            // "sign_attempts_24h"
    long long SignSuccess24h = 0;             // "sign_success_24h"
    std::vector<std::string> LastErrorCodes;  // "last_error_codes", [] when empty
};

// Compact JSON without a line feed.
std::string encodeJSON(const telemetryPayload& payload);

// Keeps only letters, digits and "._ -", at most 40 characters.
std::string sanitizeOSVersion(std::string_view version);
// The build's operating system and processor architecture by their usual short names ("linux",
// "darwin"; "amd64", "arm64").
std::string_view buildOS();
std::string_view buildArch();

// "<site>/api?action=HELPER_TELEMETRY", or TARVIKVX_TELEMETRY_URL when set and not empty.
std::string telemetryEndpoint();

// POST with Content-Type "application/json" and User-Agent "TarviKvxHelper/<version>" within 15 s;
// at most 4096 bytes of the answer are read. 2xx is success, another status "telemetry status N".
platform::Status postTelemetry(const std::string& address, const std::string& body);

// The schedule: the first report after 600 s, then a check every hour. Tests may shorten either
// (never lengthen) through TARVIKVX_TEST_TELEMETRY_FIRST_WAIT_MS and TARVIKVX_TEST_TELEMETRY_PERIOD_MS.
struct TelemetrySchedule {
    std::chrono::milliseconds firstWait = std::chrono::seconds(600);
    std::chrono::milliseconds period = std::chrono::seconds(3600);
};
TelemetrySchedule telemetrySchedule();

class Telemetry {
public:
    using Clock = std::function<TelemetryTime()>;
    using Post = std::function<platform::Status(const std::string& address, const std::string& body)>;
    using Vendors = std::function<std::vector<std::string>()>;
    // Sleeps for the period unless stop is requested first; false when it was.
    using Wait = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

    // What the report does outside itself; empty members take the production defaults.
    struct Operations {
        std::function<bool()> enabled;             // telemetryAllowed
        Clock now;                                 // the system clock
        Post post;                                 // postTelemetry
        Wait wait;                                 // a stoppable sleep
        std::function<std::string()> osVersion;    // the system's version
        std::function<std::string()> endpoint;     // telemetryEndpoint
        std::optional<TelemetrySchedule> schedule; // telemetrySchedule()
    };

    Telemetry(std::filesystem::path path, Operations ops);
    ~Telemetry();
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    // Counts one signing request; code "" when it succeeded.
    void RecordSign(int attempts, int successes, std::string_view code);
    // Forgets the counters and codes (the user turned the report off).
    void clearCounts();

    // One report cycle: sends when allowed and 24 hours have passed since the last accepted one.
    void sendIfDue();
    // The report to send now, or none when it is not due.
    std::optional<telemetryPayload> duePayload();
    // The report was accepted: counts and codes it carried are taken off, the time is remembered.
    void markSent(const telemetryPayload& sent);

    // The schedule on a task of its own: installs the vendor list, waits, then sendIfDue periodically.
    void start(Vendors vendors);
    // Wakes and joins the task.
    void stop();

    telemetryState state() const;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    friend std::shared_ptr<Telemetry> NewTelemetry(std::filesystem::path, std::function<bool()>, Operations);
    void Run(std::stop_token stop);
    void saveLocked();

    const std::filesystem::path path_;
    Operations ops_;
    TelemetrySchedule schedule_;

    mutable std::mutex mu_;
    telemetryState state_;
    Vendors vendors_; // guarded by mu_

    std::jthread task_;
};

// Loads the state and makes the installation ID when there is none. enabled: telemetryAllowed
// unless given (ops.enabled is replaced by it when both are set).
std::shared_ptr<Telemetry> NewTelemetry(std::filesystem::path path, std::function<bool()> enabled = {},
                                        Telemetry::Operations ops = {});

// The process-wide report; null until start-up made it.
std::shared_ptr<Telemetry> HelperTelemetry();
void setHelperTelemetry(std::shared_ptr<Telemetry> telemetry);

// The marker ".telemetry_notice" exists.
bool telemetryNoticeShown();
// The user has not turned it off ("telemetryOff") and has seen the notice.
bool telemetryAllowed();

using TelemetryNotify = std::function<platform::Status(std::string_view title, std::string_view message)>;
// Once per installation: the notification about the report, then the marker. A notification that
// cannot be shown leaves no marker, so it is tried again at the next start.
void showTelemetryNotice(const TelemetryNotify& notify = {});

} // namespace tarvikvx
