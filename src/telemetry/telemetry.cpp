/*
 * Builds, schedules and sends the daily usage report and keeps its counters. A Telemetry object
 * holds its persisted state under mu_, and RecordSign adds to the counters and a bounded list of
 * recent error codes, saving after each change. The task started by start() waits firstWait, then
 * runs sendIfDue every period. sendIfDue gets a payload from duePayload only when 24 hours have
 * passed, posts it as JSON, and on success calls markSent to take off what was sent. Consent
 * combines a user preference with a notice marker file, which showTelemetryNotice writes after a
 * notification is shown.
 */
#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <cstdlib>

#include <openssl/rand.h>

#include "core/paths.hpp"
#include "core/prefs.hpp"
#include "core/site.hpp"
#include "core/state_files.hpp"
#include "core/test_limits.hpp"
#include "core/version.hpp"
#include "platform/codec/hex.hpp"
#include "platform/fs.hpp"
#include "platform/json/writer.hpp"
#include "platform/shared_ref.hpp"
#include "platform/task.hpp"
#include "smartlog/logger.hpp"
#include "ui/desktop.hpp"

namespace tarvikvx {

namespace {

constexpr std::size_t kMaxErrorCodes = 5;
constexpr auto kReportInterval = std::chrono::hours(24);
constexpr std::size_t kMaxOSVersionChars = 40;

void writeList(platform::json::JsonWriter& j, std::string_view name, const std::vector<std::string>& list)
{
    j.key(name).beginArray();
    for (const std::string& s : list)
        j.value(s);
    j.endArray();
}

} // namespace

// ---- payload ------------------------------------------------------------------------------------

std::string encodeJSON(const telemetryPayload& p)
{
    platform::json::JsonWriter j;
    j.beginObject();
    // The ID is empty when no random bytes could be drawn at creation.
    if (!p.InstallID.empty())
        j.member("install_id", p.InstallID);
    j.member("helper_version", p.HelperVersion);
    j.member("os", p.OS);
    j.member("os_version", p.OSVersion);
    j.member("arch", p.Arch);
    writeList(j, "detected_vendors", p.DetectedVendors);
    j.member("sign_attempts_24h", p.SignAttempts24h);
    j.member("sign_success_24h", p.SignSuccess24h);
    writeList(j, "last_error_codes", p.LastErrorCodes);
    j.endObject();
    return j.finish(false);
}

std::string sanitizeOSVersion(std::string_view version)
{
    // Characters outside the set are dropped, not replaced, and the 40-character limit counts only
    // kept ones: "14.2 (Build 23C64)" becomes "14.2 Build 23C64".
    static constexpr std::string_view allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._ -";
    std::string out;
    for (const char c : version) {
        if (out.size() == kMaxOSVersionChars)
            break;
        if (allowed.find(c) != std::string_view::npos)
            out.push_back(c);
    }
    return out;
}

std::string_view buildOS()
{
#if defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unknown";
#endif
}

std::string_view buildArch()
{
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::string telemetryEndpoint()
{
    // A set, non-empty environment variable takes the place of the site's address.
    if (const char* v = std::getenv("TARVIKVX_TELEMETRY_URL"); v != nullptr && *v != '\0')
        return v;
    return site().telemetryEndpointURL();
}

TelemetrySchedule telemetrySchedule()
{
    TelemetrySchedule s;
    shortenFromEnv("TARVIKVX_TEST_TELEMETRY_FIRST_WAIT_MS", s.firstWait);
    shortenFromEnv("TARVIKVX_TEST_TELEMETRY_PERIOD_MS", s.period);
    return s;
}

// ---- Telemetry ----------------------------------------------------------------------------------

Telemetry::Telemetry(std::filesystem::path path, Operations ops) : path_(std::move(path)), ops_(std::move(ops))
{
    // Each empty operation gets its production default, so a test sets only what it replaces.
    if (!ops_.enabled)
        ops_.enabled = telemetryAllowed;
    if (!ops_.now)
        ops_.now = [] { return std::chrono::system_clock::now(); };
    if (!ops_.post)
        ops_.post = postTelemetry;
    if (!ops_.wait)
        ops_.wait = platform::sleepFor;
    if (!ops_.osVersion)
        ops_.osVersion = osVersion;
    if (!ops_.endpoint)
        ops_.endpoint = telemetryEndpoint;
    // A given schedule skips the environment lookup entirely.
    schedule_ = ops_.schedule ? *ops_.schedule : telemetrySchedule();
}

Telemetry::~Telemetry() { stop(); }

std::shared_ptr<Telemetry> NewTelemetry(std::filesystem::path path, std::function<bool()> enabled,
                                        Telemetry::Operations ops)
{
    if (enabled)
        ops.enabled = std::move(enabled);
    auto t = std::make_shared<Telemetry>(std::move(path), std::move(ops));
    // saveLocked below expects mu_ to be held.
    const std::lock_guard lock(t->mu_);
    // Decode into a copy: a file that fails half-way is logged and what could be read is kept.
    telemetryState loaded;
    loadState(t->path_, [&](const nlohmann::json& v) {
        const platform::Status s = decodeJSON(v, loaded);
        // The copy is taken after every decode, including a failing one, so fields decoded before
        // the failure are kept.
        t->state_ = loaded;
        return s;
    });
    // A missing ID becomes 16 random bytes as 32 hex characters and is saved at once. If
    // RAND_bytes fails, the ID stays empty and the next start tries again.
    if (t->state_.InstallID.empty()) {
        unsigned char id[16];
        if (RAND_bytes(id, sizeof id) == 1) {
            t->state_.InstallID = platform::codec::hexEncode(std::span<const unsigned char>(id, sizeof id));
            t->saveLocked();
        }
    }
    return t;
}

void Telemetry::saveLocked() { saveState(path_, state_); }

telemetryState Telemetry::state() const
{
    const std::lock_guard lock(mu_);
    return state_;
}

void Telemetry::RecordSign(int attempts, int successes, std::string_view code)
{
    // Zero attempts change nothing, and nothing is counted while the report is not allowed.
    if (attempts == 0)
        return;
    if (!ops_.enabled())
        return;
    const std::lock_guard lock(mu_);
    state_.SignAttempts += attempts;
    state_.SignSuccesses += successes;
    if (!code.empty()) {
        // A repeated code moves to the end instead of appearing twice, and past five the oldest
        // are cut from the front. [A,B,C,D,E] plus B gives [A,C,D,E,B]; adding F then gives
        // [C,D,E,B,F].
        std::erase(state_.ErrorCodes, code);
        state_.ErrorCodes.emplace_back(code);
        if (state_.ErrorCodes.size() > kMaxErrorCodes)
            state_.ErrorCodes.erase(state_.ErrorCodes.begin(),
                                    state_.ErrorCodes.end() - static_cast<std::ptrdiff_t>(kMaxErrorCodes));
    }
    saveLocked();
}

void Telemetry::clearCounts()
{
    const std::lock_guard lock(mu_);
    state_.SignAttempts = 0;
    state_.SignSuccesses = 0;
    state_.ErrorCodes.clear();
    saveLocked();
}

std::optional<telemetryPayload> Telemetry::duePayload()
{
    Vendors vendors;
    {
        const std::lock_guard lock(mu_);
        vendors = vendors_;
    }
    // The vendor list takes the aggregator's lock: never while holding ours.
    std::vector<std::string> detected = vendors ? vendors() : std::vector<std::string>{};
    const std::string os = sanitizeOSVersion(ops_.osVersion());

    const std::lock_guard lock(mu_);
    const TelemetryTime now = ops_.now();
    // Without LastSentAt the report is due at once. After one sent at 08:00, the hourly check at
    // 07:59 the next day returns none and the one at 08:59 builds a payload.
    if (state_.LastSentAt && now - *state_.LastSentAt < kReportInterval)
        return std::nullopt;
    telemetryPayload p;
    p.InstallID = state_.InstallID;
    p.HelperVersion = std::string(kVersion);
    p.OS = std::string(buildOS());
    p.OSVersion = os;
    p.Arch = std::string(buildArch());
    p.DetectedVendors = std::move(detected);
    p.SignAttempts24h = state_.SignAttempts;
    p.SignSuccess24h = state_.SignSuccesses;
    p.LastErrorCodes = state_.ErrorCodes;
    return p;
}

void Telemetry::markSent(const telemetryPayload& sent)
{
    const std::lock_guard lock(mu_);
    state_.LastSentAt = ops_.now();
    // Only what the report carried is subtracted, so signs recorded after duePayload survive: 10
    // sent and 12 now leaves 2. max keeps a count cleared in the meantime from going negative.
    state_.SignAttempts = std::max(0LL, state_.SignAttempts - sent.SignAttempts24h);
    state_.SignSuccesses = std::max(0LL, state_.SignSuccesses - sent.SignSuccess24h);
    // Every code the report carried is removed, including one recorded again after the payload was
    // built.
    std::erase_if(state_.ErrorCodes, [&](const std::string& c) {
        return std::find(sent.LastErrorCodes.begin(), sent.LastErrorCodes.end(), c) != sent.LastErrorCodes.end();
    });
    saveLocked();
}

void Telemetry::sendIfDue()
{
    if (!ops_.enabled())
        return;
    const std::optional<telemetryPayload> payload = duePayload();
    if (!payload)
        return;
    const platform::Status posted = ops_.post(ops_.endpoint(), encodeJSON(*payload));
    // A failed post logs at debug level and leaves the state as it was, so the same counts go
    // again at a later check.
    if (!posted) {
        smartlog::logger().Debug("general", "Kullanım istatistiği gönderilemedi", posted.error().text());
        return;
    }
    markSent(*payload);
}

void Telemetry::Run(std::stop_token stop)
{
    // A stop during the first wait ends the task before any report.
    if (!ops_.wait(schedule_.firstWait, stop))
        return;
    do {
        // Exceptions are caught per cycle, so one failing report does not end the schedule.
        try {
            sendIfDue();
        } catch (const std::exception& e) {
            smartlog::logger().Warning("general", "Kullanım istatistiği gönderilemedi", e.what());
        } catch (...) {
            smartlog::logger().Warning("general", "Kullanım istatistiği gönderilemedi", "unknown exception");
        }
    } while (ops_.wait(schedule_.period, stop));
}

void Telemetry::start(Vendors vendors)
{
    {
        const std::lock_guard lock(mu_);
        // A later call replaces the vendor list but does not start a second task while one is
        // joinable.
        vendors_ = std::move(vendors);
    }
    if (!task_.joinable())
        task_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void Telemetry::stop()
{
    // Requesting a stop makes the stoppable wait return false, which ends Run's loop. join then
    // waits for a cycle already in progress.
    if (task_.joinable()) {
        task_.request_stop();
        task_.join();
    }
}

// ---- the process-wide report and consent --------------------------------------------------------

namespace {
platform::SharedRef<Telemetry>& helperTelemetryRef()
{
    static platform::SharedRef<Telemetry> ref;
    return ref;
}
} // namespace

std::shared_ptr<Telemetry> HelperTelemetry() { return helperTelemetryRef().load(); }
void setHelperTelemetry(std::shared_ptr<Telemetry> telemetry) { helperTelemetryRef().store(std::move(telemetry)); }

bool telemetryNoticeShown()
{
    const platform::Result<bool> present = platform::fs::exists(telemetryNoticeMarkerPath());
    // A failed existence check counts as not shown, which keeps the report off.
    return present && *present;
}

namespace {
bool telemetryTurnedOff()
{
    const std::shared_ptr<prefsStore> prefs = HelperPrefs();
    // Without a preferences store, the report counts as not turned off.
    return prefs && prefs->get().TelemetryOff;
}
} // namespace

bool telemetryAllowed() { return !telemetryTurnedOff() && telemetryNoticeShown(); }

void showTelemetryNotice(const TelemetryNotify& notify)
{
    if (telemetryTurnedOff() || telemetryNoticeShown())
        return;
    // Without a given notifier, the desktop notification is used.
    const TelemetryNotify& show = notify ? notify : TelemetryNotify(ui::Notify);
    const platform::Status shown =
        show("Anonim kullanım istatistiği",
             "Günde bir kez sürüm, işletim sistemi, kart türü ve imza sayıları gönderilir; kişisel bilgi "
             "gönderilmez. Tray menüsünden kapatabilirsiniz.");
    if (!shown) {
        smartlog::logger().Warning("ui", "Kullanım istatistiği bildirimi gösterilemedi", shown.error().text());
        return;
    }
    // False: marked already, or the marker cannot be written; then the notice comes again at the
    // next start, which is the safe side of showing it at least once.
    (void)markOnce(telemetryNoticeMarkerPath());
}

} // namespace tarvikvx
