#pragma once

// Certificate expiry warnings: a desktop notification when the certificate of an inserted card comes
// within 60, 30, 14 or 7 days of its end or has expired; one per stage and at most one per local
// calendar day. The stages already announced survive restarts in "cert-warnings.json".

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <openssl/x509.h>

#include "platform/error.hpp"

namespace tarvikvx {

// Seconds precision reaches the year 9999 that certificates without a real end date carry.
using CertTime = std::chrono::sys_seconds;

// Whole days from now to end, rounded down: negative once expired (one hour past the end is -1).
int certDaysLeft(CertTime end, std::chrono::system_clock::time_point now);

// The certificate's end of validity.
platform::Result<CertTime> certNotAfter(const X509* cert);

// SHA-256 over the issuer Name's DER and the serial number's magnitude (big-endian, no leading zero
// bytes); the first 16 bytes as 32 lowercase hexadecimal characters.
platform::Result<std::string> certKey(const X509* cert);

// Warning stages in days, most distant first; -1 is the stage of an expired certificate.
inline constexpr int certWarningThresholds[] = {60, 30, 14, 7};
inline constexpr int kExpiredStage = -1;

struct CertWarningRecord {
    int Stage = 0;
    std::string Day; // local calendar date of that warning, YYYY-MM-DD

    bool operator==(const CertWarningRecord&) const = default;
};
using CertWarningRecords = std::map<std::string, CertWarningRecord, std::less<>>;

// The file's content: {"<key>":{"stage":30,"day":"2026-12-16"},...}.
std::string encodeCertWarnings(const CertWarningRecords& records);
// Reads the file's document into `records`. Entries that are not {stage: a warning stage, day: text}
// are skipped; when any is, the well-formed ones are still stored and the error names what was wrong.
platform::Status decodeCertWarnings(const nlohmann::json& document, CertWarningRecords& records);

struct CertWarningText {
    std::string Title;
    std::string Message;
};

// Title and message for the days left; the date is the end of validity in local time, DD.MM.YYYY.
CertWarningText certWarningText(int days, CertTime end);

class CertWarningTracker {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Notify = std::function<void(const std::string& title, const std::string& message, const std::string& link)>;

    // Loads the records from path; a missing or unreadable file starts empty. `notify` must not
    // block: it is called on the card watcher's thread.
    CertWarningTracker(std::filesystem::path path, Notify notify, Clock now = nullptr);
    CertWarningTracker(const CertWarningTracker&) = delete;
    CertWarningTracker& operator=(const CertWarningTracker&) = delete;

    // Evaluates one certificate and shows a warning when one is due.
    void check(const X509* cert);
    // Days left of the last checked certificate that was inside the warning window; none otherwise.
    std::optional<int> alertDaysLeft() const;

    CertWarningRecords records() const;

private:
    // Under the lock: whether a warning is due, storing and saving it when so.
    bool record(const X509* cert, int stage, bool inside, CertTime end, std::chrono::system_clock::time_point now);

    mutable std::mutex mu_;
    const std::filesystem::path path_;
    const Clock now_;
    const Notify notify_;
    CertWarningRecords records_;
    std::optional<CertTime> alertEnd_;
};

// The tracker of the running helper: the system clock.
std::shared_ptr<CertWarningTracker> newCertWarnings(std::filesystem::path path, CertWarningTracker::Notify notify);

} // namespace tarvikvx
