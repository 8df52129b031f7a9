/*
 * Decides when to warn that a card's certificate is near or past its end of validity, and
 * remembers which warnings were already given. check reads the end date and turns the days left
 * into a stage: 60, 30, 14 or 7 days, or expired. record then compares that stage with the stored
 * record for the certificate's key, an issuer-and-serial digest, under the tracker's mutex, and
 * saves the whole map when a warning is due. check builds the text and calls the notifier only
 * after that lock is released. The map is read once in the constructor through decodeCertWarnings
 * and written back through encodeCertWarnings on each new warning.
 */
#include "watch/certexpiry.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "core/site.hpp"
#include "core/state_files.hpp"
#include "dn/dn.hpp"
#include "platform/crypto/ossl.hpp"
#include "platform/json/lookup.hpp"
#include "platform/json/writer.hpp"
#include "platform/time_format.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace chr = std::chrono;

int certDaysLeft(CertTime end, chr::system_clock::time_point now)
{
    // end is whole seconds; rounding now up to the second keeps floor((end - now) / 24h) exact
    // without a nanosecond difference that would overflow for far-future ends.
    const chr::sys_seconds nowSec = chr::ceil<chr::seconds>(now);
    // Worked example: an end 36 hours ahead gives floor(1.5) = 1 day. An end one hour behind gives
    // floor(-1/24) = -1. With now half a second before the end, now rounds up to the end and the
    // result is 0.
    return static_cast<int>(chr::floor<chr::days>(end - nowSec).count());
}

platform::Result<CertTime> certNotAfter(const X509* cert)
{
    // A null certificate is never passed to X509_get0_notAfter; any empty result fails with the
    // OpenSSL error text.
    const std::optional<CertTime> end = validityTime(cert ? X509_get0_notAfter(cert) : nullptr);
    if (!end)
        return platform::fail(platform::crypto::opensslError("certificate end of validity"));
    return *end;
}

platform::Result<std::string> certKey(const X509* cert)
{
    if (!cert)
        return platform::fail("certificate key: no certificate");
    // With a null output pointer, i2d_X509_NAME allocates the DER itself; it is copied into input
    // and freed right away, so no return path below leaks it.
    unsigned char* issuerDer = nullptr;
    const int issuerLen = i2d_X509_NAME(X509_get_issuer_name(cert), &issuerDer);
    if (issuerLen <= 0)
        return platform::fail(platform::crypto::opensslError("certificate key: issuer"));
    std::vector<unsigned char> input(issuerDer, issuerDer + issuerLen);
    OPENSSL_free(issuerDer);

    // The serial goes through a BIGNUM so that its magnitude can be written without the ASN.1
    // encoding; the deleter frees it on every return.
    const std::unique_ptr<BIGNUM, platform::crypto::Deleter<BIGNUM, BN_free>> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!serial)
        return platform::fail(platform::crypto::opensslError("certificate key: serial number"));
    // BN_bn2bin writes the magnitude, big-endian, without leading zero bytes (nothing for zero).
    const std::size_t serialLen = static_cast<std::size_t>(BN_num_bytes(serial.get()));
    // The serial bytes are appended after the issuer DER. For example, serial 4242 (0x1092) adds
    // the two bytes 0x10 0x92.
    const std::size_t at = input.size();
    input.resize(at + serialLen);
    BN_bn2bin(serial.get(), input.data() + at);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // A digest shorter than 16 bytes could not fill the 32-character key, so it is treated as a
    // failure too.
    if (EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1 || digestLen < 16)
        return platform::fail(platform::crypto::opensslError("certificate key: digest"));
    std::string hex;
    hex.reserve(32);
    // Each of the first 16 digest bytes becomes two lowercase hex digits, giving exactly 32
    // characters.
    for (int i = 0; i < 16; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string encodeCertWarnings(const CertWarningRecords& records)
{
    platform::json::JsonWriter w;
    w.beginObject();
    // The records map is ordered by key, so the file's keys come out sorted and equal maps encode
    // identically.
    for (const auto& [key, rec] : records) {
        w.key(key);
        w.beginObject().member("stage", rec.Stage).member("day", rec.Day).endObject();
    }
    w.endObject();
    return w.finish(false);
}

namespace {

// Why a record of the file is not one we wrote; none when it is.
std::optional<std::string> recordProblem(const nlohmann::json& value, CertWarningRecord& out)
{
    if (!value.is_object())
        return "not an object (" + platform::json::typeName(value) + ")";
    const nlohmann::json* stage = platform::json::findMember(value, "stage");
    if (stage == nullptr)
        return std::string("no stage");
    if (!stage->is_number_integer())
        return "stage not a whole number (" + platform::json::typeName(*stage) + ")";
    // A huge unsigned value would wrap into a valid stage as a signed one; anything above the
    // largest threshold is as invalid as any other value that is not one.
    constexpr long long kAboveEveryStage = 1000;
    static_assert(std::ranges::all_of(certWarningThresholds, [](auto t) { return t < kAboveEveryStage; }));
    // A stage of 18446744073709551615 read as long long would become -1, which is the expired
    // stage, so unsigned values above the bound are clamped to 1000. That value then fails the
    // stage check below.
    const long long days = stage->is_number_unsigned() &&
            stage->get<unsigned long long>() > static_cast<unsigned long long>(kAboveEveryStage)
        ? kAboveEveryStage
        : stage->get<long long>();
    // Only the expired stage or one of the listed thresholds is accepted, so a stage such as 0 or
    // 45 is rejected.
    if (days != kExpiredStage &&
        std::find(std::begin(certWarningThresholds), std::end(certWarningThresholds), days) ==
            std::end(certWarningThresholds))
        return "stage " + stage->dump() + " is not a warning stage";
    const nlohmann::json* day = platform::json::findMember(value, "day");
    // An empty day counts as missing, because record compares Day with today's text.
    if (day == nullptr || !day->is_string() || day->get_ref<const std::string&>().empty())
        return std::string("no day");
    // out is written only once every check has passed, so a rejected entry never leaves a partial
    // record behind.
    out = CertWarningRecord{static_cast<int>(days), day->get<std::string>()};
    return std::nullopt;
}

// A record's key for the log, quoted; a key is 32 characters when we wrote it, so a longer one is cut.
std::string quotedKey(const std::string& key)
{
    constexpr std::size_t kShown = 40;
    // The cut is made at 40 bytes and can split a multibyte character; dumping with the replace
    // handler turns such bytes into replacement characters instead of throwing. Quotes and control
    // characters come out escaped.
    const bool cut = key.size() > kShown;
    const std::string shown = nlohmann::json(cut ? key.substr(0, kShown) : key)
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return cut ? shown + "..." : shown;
}

} // namespace

platform::Status decodeCertWarnings(const nlohmann::json& document, CertWarningRecords& records)
{
    if (!document.is_object())
        return platform::fail("cert-warnings: not an object");
    // Keep what is sound and name what is not, so a certificate that warns again has a reason in the log.
    constexpr std::size_t kNamed = 3;
    std::vector<std::string> problems;
    // Records are merged into the caller's map; a key already present is overwritten and other
    // keys are kept.
    for (const auto& [key, value] : document.items()) {
        CertWarningRecord record;
        if (const std::optional<std::string> problem = recordProblem(value, record)) {
            problems.push_back(quotedKey(key) + ": " + *problem);
            continue;
        }
        records[key] = std::move(record);
    }
    if (problems.empty())
        return platform::ok();
    std::string text = fmt::format("cert-warnings: {} record(s) skipped: ", problems.size());
    // With five bad entries the text reads "5 record(s) skipped: " followed by the first three
    // problems joined by "; " and then "; and 2 more".
    for (std::size_t i = 0; i < problems.size() && i < kNamed; ++i)
        text += (i == 0 ? "" : "; ") + problems[i];
    if (problems.size() > kNamed)
        text += fmt::format("; and {} more", problems.size() - kNamed);
    // The error is returned even though the sound records were already stored in records.
    return platform::fail(text);
}

namespace {

// The stage for the days left, or none outside the warning window.
std::optional<int> stageFor(int days)
{
    if (days < 0)
        return kExpiredStage;
    std::optional<int> stage;
    // The thresholds run from most distant to nearest, so the last one still at or above days
    // wins. For 20 days, 60 and then 30 match, giving stage 30. For 61 days none match, and for 0
    // days the stage is 7.
    for (const int threshold : certWarningThresholds) {
        if (threshold >= days)
            stage = threshold;
    }
    return stage;
}

} // namespace

CertWarningText certWarningText(int days, CertTime end)
{
    const std::string date = platform::timefmt::certWarningDate(end);
    // There are three texts: an already expired one with the end date, one for the last day, and
    // one that gives the day count and the date.
    if (days < 0)
        return {"E-imza sertifikanızın süresi doldu",
                "Süresi " + date +
                    " tarihinde doldu; bu kartla imza atılamaz. Yenilemek için sertifika sağlayıcınıza başvurun."};
    if (days == 0)
        return {"E-imza sertifikanızın süresi doluyor",
                "Süresi bugün doluyor. Yenilemek için sertifika sağlayıcınıza başvurun."};
    return {
        "E-imza sertifikanızın süresi doluyor",
        fmt::format("Süresi {} gün sonra ({}) doluyor. Yenilemek için sertifika sağlayıcınıza başvurun.", days, date)};
}

CertWarningTracker::CertWarningTracker(std::filesystem::path path, Notify notify, Clock now)
    : path_(std::move(path)),
      now_(now ? std::move(now) : Clock([] { return chr::system_clock::now(); })),
      notify_(std::move(notify))
{
    // Whatever the decoder stored is kept, so the well-formed records of a partly bad file survive
    // even when decoding reports an error.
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
    // Outside the window, the 0 passed as the stage is never looked at, because record returns as
    // soon as it sees that inside is false.
    if (!record(cert, stage.value_or(0), stage.has_value(), *end, now))
        return;
    // The decision is already stored and saved at this point, so a tracker without a notifier
    // still advances its records.
    if (!notify_)
        return;
    const CertWarningText text = certWarningText(days, *end);
    notify_(text.Title, text.Message, site().certRenewalGuideURL());
}

bool CertWarningTracker::record(const X509* cert, int stage, bool inside, CertTime end,
                                chr::system_clock::time_point now)
{
    const std::lock_guard lock(mu_);
    // Leaving the window clears alertEnd_, so alertDaysLeft follows the most recent certificate
    // checked.
    if (!inside) {
        alertEnd_.reset();
        return false;
    }
    // alertEnd_ is set before the key is computed, so a certificate whose key fails still shows up
    // in alertDaysLeft.
    alertEnd_ = end;
    const auto key = certKey(cert);
    if (!key) {
        smartlog::logger().Debug("pkcs11", "Sertifika anahtarı hesaplanamadı", key.error().text());
        return false;
    }
    const std::string today = platform::timefmt::certWarningDay(now);
    if (const auto it = records_.find(*key); it != records_.end()) {
        // Stages fall as expiry nears (60, 30, 14, 7, -1), so only a lower stage is new. For
        // example, a record at stage 30 blocks 30 and 60 but lets 14 through, and any warning at
        // all is blocked on a day that already had one.
        if (it->second.Day == today || stage >= it->second.Stage)
            return false;
    }
    records_[*key] = CertWarningRecord{stage, today};
    const std::string encoded = encodeCertWarnings(records_);
    // The whole map is rewritten on each new warning, still under mu_, so concurrent checks cannot
    // interleave their saves.
    saveState(path_, std::string_view(encoded));
    return true;
}

std::optional<int> CertWarningTracker::alertDaysLeft() const
{
    const std::lock_guard lock(mu_);
    if (!alertEnd_)
        return std::nullopt;
    // The days left are worked out afresh on each call from the stored end and the tracker's
    // clock.
    return certDaysLeft(*alertEnd_, now_());
}

CertWarningRecords CertWarningTracker::records() const
{
    const std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so callers never see the map while another thread
    // changes it.
    return records_;
}

std::shared_ptr<CertWarningTracker> newCertWarnings(std::filesystem::path path, CertWarningTracker::Notify notify)
{
    return std::make_shared<CertWarningTracker>(std::move(path), std::move(notify));
}

} // namespace tarvikvx
