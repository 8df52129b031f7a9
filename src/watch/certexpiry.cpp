#include "watch/certexpiry.hpp"

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "platform/crypto/ossl.hpp"
#include "platform/json/lookup.hpp"
#include "platform/json/writer.hpp"
#include "core/site.hpp"
#include "smartlog/logger.hpp"
#include "core/state_files.hpp"

namespace tarvikvx {

namespace chr = std::chrono;

int certDaysLeft(CertTime end, chr::system_clock::time_point now)
{
    // end is whole seconds; rounding now up to the second keeps floor((end - now) / 24h) exact
    // without a nanosecond difference that would overflow for far-future ends.
    const chr::sys_seconds nowSec = chr::ceil<chr::seconds>(now);
    return static_cast<int>(chr::floor<chr::days>(end - nowSec).count());
}

platform::Result<CertTime> certNotAfter(const X509* cert)
{
    const ASN1_TIME* notAfter = cert ? X509_get0_notAfter(cert) : nullptr;
    std::tm tm{};
    if (!notAfter || ASN1_TIME_to_tm(notAfter, &tm) != 1)
        return platform::fail(platform::crypto::opensslError("certificate end of validity"));
    const chr::year_month_day date{chr::year(tm.tm_year + 1900), chr::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                   chr::day(static_cast<unsigned>(tm.tm_mday))};
    return chr::sys_days(date) + chr::hours(tm.tm_hour) + chr::minutes(tm.tm_min) + chr::seconds(tm.tm_sec);
}

std::string rfc3339UTC(CertTime t)
{
    const chr::sys_days day = chr::floor<chr::days>(t);
    const chr::year_month_day ymd(day);
    const chr::hh_mm_ss hms(t - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

platform::Result<std::string> certKey(const X509* cert)
{
    if (!cert)
        return platform::fail("certificate key: no certificate");
    unsigned char* issuerDer = nullptr;
    const int issuerLen = i2d_X509_NAME(X509_get_issuer_name(cert), &issuerDer);
    if (issuerLen <= 0)
        return platform::fail(platform::crypto::opensslError("certificate key: issuer"));
    std::vector<unsigned char> input(issuerDer, issuerDer + issuerLen);
    OPENSSL_free(issuerDer);

    const std::unique_ptr<BIGNUM, platform::crypto::Deleter<BIGNUM, BN_free>> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!serial)
        return platform::fail(platform::crypto::opensslError("certificate key: serial number"));
    // BN_bn2bin writes the magnitude, big-endian, without leading zero bytes (nothing for zero).
    const std::size_t serialLen = static_cast<std::size_t>(BN_num_bytes(serial.get()));
    const std::size_t at = input.size();
    input.resize(at + serialLen);
    BN_bn2bin(serial.get(), input.data() + at);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1 || digestLen < 16)
        return platform::fail(platform::crypto::opensslError("certificate key: digest"));
    std::string hex;
    hex.reserve(32);
    for (int i = 0; i < 16; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string encodeCertWarnings(const CertWarningRecords& records)
{
    platform::json::JsonWriter w;
    w.beginObject();
    for (const auto& [key, rec] : records) {
        w.key(key);
        w.beginObject().member("stage", rec.Stage).member("day", rec.Day).endObject();
    }
    w.endObject();
    return w.finish(false);
}

platform::Status decodeCertWarnings(const nlohmann::json& document, CertWarningRecords& records)
{
    if (!document.is_object())
        return platform::fail("cert-warnings: not an object");
    for (const auto& [key, value] : document.items()) {
        long long stage = 0;
        std::string day;
        const nlohmann::json* stageMember = platform::json::findMember(value, "stage");
        if (!stageMember || !stageMember->is_number_integer())
            continue;
        if (!platform::json::getInt(value, "stage", stage) || !platform::json::getString(value, "day", day)
            || day.empty())
            continue;
        if (stage != kExpiredStage && std::find(std::begin(certWarningThresholds), std::end(certWarningThresholds),
                                                stage) == std::end(certWarningThresholds))
            continue;
        records[key] = CertWarningRecord{static_cast<int>(stage), std::move(day)};
    }
    return platform::ok();
}

namespace {

std::tm localTime(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string localDay(chr::system_clock::time_point now)
{
    const std::tm tm = localTime(chr::system_clock::to_time_t(now));
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::time_t toTimeT(CertTime t) { return static_cast<std::time_t>(t.time_since_epoch().count()); }

// The stage for the days left, or none outside the warning window.
std::optional<int> stageFor(int days)
{
    if (days < 0)
        return kExpiredStage;
    std::optional<int> stage;
    for (const int threshold : certWarningThresholds) {
        if (threshold >= days)
            stage = threshold;
    }
    return stage;
}

} // namespace

CertWarningText certWarningText(int days, CertTime end)
{
    const std::tm tm = localTime(toTimeT(end));
    const std::string date = fmt::format("{:02}.{:02}.{:04}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    if (days < 0)
        return {"E-imza sertifikanızın süresi doldu",
                "Süresi " + date + " tarihinde doldu; bu kartla imza atılamaz. Yenilemek için sertifika sağlayıcınıza başvurun."};
    if (days == 0)
        return {"E-imza sertifikanızın süresi doluyor",
                "Süresi bugün doluyor. Yenilemek için sertifika sağlayıcınıza başvurun."};
    return {"E-imza sertifikanızın süresi doluyor",
            fmt::format("Süresi {} gün sonra ({}) doluyor. Yenilemek için sertifika sağlayıcınıza başvurun.", days, date)};
}

CertWarningTracker::CertWarningTracker(std::filesystem::path path, Notify notify, Clock now)
    : path_(std::move(path)), now_(now ? std::move(now) : Clock([] { return chr::system_clock::now(); })),
      notify_(std::move(notify))
{
    CertWarningRecords loaded;
    loadState(path_, [&loaded](const nlohmann::json& doc) { return decodeCertWarnings(doc, loaded); });
    records_ = std::move(loaded);
}

void CertWarningTracker::check(const X509* cert)
{
    const auto end = certNotAfter(cert);
    if (!end) {
        smartlog::logger().Debug("pkcs11", "Sertifikanın geçerlilik sonu okunamadı", end.error().text());
        return;
    }
    const chr::system_clock::time_point now = now_();
    const int days = certDaysLeft(*end, now);
    const std::optional<int> stage = stageFor(days);
    if (!record(cert, stage.value_or(0), stage.has_value(), *end, now))
        return;
    if (!notify_)
        return;
    const CertWarningText text = certWarningText(days, *end);
    notify_(text.Title, text.Message, site().certRenewalGuideURL());
}

bool CertWarningTracker::record(const X509* cert, int stage, bool inside, CertTime end,
                                chr::system_clock::time_point now)
{
    const std::lock_guard lock(mu_);
    if (!inside) {
        alertEnd_.reset();
        return false;
    }
    alertEnd_ = end;
    const auto key = certKey(cert);
    if (!key) {
        smartlog::logger().Debug("pkcs11", "Sertifika anahtarı hesaplanamadı", key.error().text());
        return false;
    }
    const std::string today = localDay(now);
    if (const auto it = records_.find(*key); it != records_.end()) {
        if (it->second.Day == today || stage >= it->second.Stage)
            return false;
    }
    records_[*key] = CertWarningRecord{stage, today};
    const std::string encoded = encodeCertWarnings(records_);
    saveState(path_, std::string_view(encoded));
    return true;
}

std::optional<int> CertWarningTracker::alertDaysLeft() const
{
    const std::lock_guard lock(mu_);
    if (!alertEnd_)
        return std::nullopt;
    return certDaysLeft(*alertEnd_, now_());
}

CertWarningRecords CertWarningTracker::records() const
{
    const std::lock_guard lock(mu_);
    return records_;
}

std::shared_ptr<CertWarningTracker> newCertWarnings(std::filesystem::path path, CertWarningTracker::Notify notify)
{
    return std::make_shared<CertWarningTracker>(std::move(path), std::move(notify));
}

} // namespace tarvikvx
