/*
 * Tests certificate-expiry warnings. certDaysLeft floors the time left to whole days. Days left
 * map to stages 60, 30, 14, 7 and an expired stage. CertWarningTracker shows a warning only when a
 * certificate reaches a new stage, at most once per local day, and remembers the stage and day in
 * a JSON state file keyed by certKey. The fixture builds trackers on a per-test temporary path
 * with an injected clock and a callback that collects each shown title, message and link, all
 * inside a zone three hours east of UTC. Other tests cover restarts, tolerant loading with one
 * summarised log warning, how certKey is derived, and the Turkish texts.
 */
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "core/site.hpp"
#include "smartlog/logger.hpp"
#include "support/local_zone.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "watch/certexpiry.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;
namespace chr = std::chrono;
using testsupport::CertOptions;
using testsupport::KeyType;
using testsupport::TestCA;
using SysTime = chr::system_clock::time_point;

// 2026-06-15 00:30 in UTC+3.
const SysTime kStart = chr::sys_days(chr::year(2026) / 6 / 14) + 21h + 30min;

// One warning as passed to the show callback.
struct Shown {
    std::string title, message, link;
};

class CertExpiry : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ca_ = std::make_unique<TestCA>(TestCA::create("Expiry Test Root", KeyType::ecP256));
    }
    static void TearDownTestSuite() { ca_.reset(); }

    // A certificate ending at exactly `end`.
    static testsupport::Issued certEnding(SysTime end, long long serial = 0, const TestCA* issuer = nullptr)
    {
        CertOptions o;
        o.commonName = "Ayşe Yılmaz";
        o.keyType = KeyType::ecP256;
        o.notBefore = end - chr::hours(24 * 800);
        o.notAfter = end;
        o.serial = serial;
        return (issuer ? *issuer : *ca_).issue(o);
    }

    // Each call builds a fresh tracker that loads the state file again, which is how tests
    // simulate a restart.
    std::unique_ptr<CertWarningTracker> tracker()
    {
        return std::make_unique<CertWarningTracker>(
            path(),
            [this](const std::string& t, const std::string& m, const std::string& l) { shown.push_back({t, m, l}); },
            [this] { return now; });
    }
    // The file sits in a nested state directory under the per-test temp dir. Tests that write the
    // file themselves create that directory first.
    std::filesystem::path path() const { return dir.path() / "state" / "cert-warnings.json"; }

    // Local dates are checked in a zone east of UTC (UTC+3, no daylight saving), so a UTC/local mix-up
    // shows as a wrong day.
    const testsupport::LocalZone zone{"TRT-3"};
    // A new temp dir per test means each test starts with no state file.
    testsupport::TempDir dir;
    // The start is just after local midnight, so a shift of a few hours, or the UTC/local
    // difference, changes the day.
    SysTime now = kStart;
    std::vector<Shown> shown;
    static inline std::unique_ptr<TestCA> ca_;
};

TEST(CertDaysLeft, RoundsDownToWholeDays)
{
    // The odd nanoseconds make floor and ceil to whole seconds differ, so the edge cases below
    // fall on either side of a whole day.
    const SysTime now = kStart + 123456789ns; // not on a whole second
    // Rounding up keeps the end strictly later than now + d.
    const auto at = [&](chr::nanoseconds d) { return chr::ceil<chr::seconds>(now + d); };
    // The count floors, so negative values round away from zero: ending an hour ago gives -1, and
    // 25 hours ago gives -2. now + 24h floored to seconds is a fraction short of a day, giving 0.
    // Rounded up it is just past a day, giving 1.
    const struct {
        const char* name;
        CertTime end;
        int days;
    } cases[] = {
        {"36 hours", at(36h), 1},
        {"23 hours", at(23h), 0},
        {"ended an hour ago", chr::floor<chr::seconds>(now - 1h), -1},
        {"ended 25 hours ago", chr::floor<chr::seconds>(now - 25h), -2},
        {"a second short of a day", chr::floor<chr::seconds>(now + 24h), 0},
        {"just past a day", chr::ceil<chr::seconds>(now + 24h), 1},
        {"ended a moment ago", chr::floor<chr::seconds>(now), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(certDaysLeft(c.end, now), c.days) << c.name;

    // A certificate "without an end" (year 9999) must not overflow.
    const CertTime far = chr::sys_days(chr::year(9999) / 12 / 31);
    // Year 9999 lies about 2.9 million days ahead, so the lower bound checks for a positive result
    // that has not wrapped.
    EXPECT_GT(certDaysLeft(far, now), 2'900'000);
}

// Each case starts without a file and with no warnings shown. The extra hour makes days left
// exactly c.days. Above 60 nothing is shown or recorded. Otherwise one warning links the renewal
// guide, and the record holds the stage with today's local day. 0 days still falls in stage 7, and
// any negative count is the expired stage.
TEST_F(CertExpiry, StageTable)
{
    const struct {
        int days;
        std::optional<int> stage;
    } cases[] = {
        {61, std::nullopt},
        {60, 60},
        {45, 60},
        {31, 60},
        {30, 30},
        {15, 30},
        {14, 14},
        {10, 14},
        {7, 7},
        {3, 7},
        {0, 7},
        {-1, kExpiredStage},
        {-400, kExpiredStage},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path());
        shown.clear();
        const auto cert = certEnding(now + chr::days(c.days) + 1h);
        auto t = tracker();
        t->check(cert.cert.get());
        const auto key = certKey(cert.cert.get()).value();
        if (!c.stage) {
            EXPECT_TRUE(shown.empty()) << c.days;
            EXPECT_EQ(t->alertDaysLeft(), std::nullopt) << c.days;
            EXPECT_TRUE(t->records().empty()) << c.days;
            continue;
        }
        ASSERT_EQ(shown.size(), 1u) << c.days;
        EXPECT_EQ(shown[0].link, site().certRenewalGuideURL());
        EXPECT_EQ(t->alertDaysLeft(), c.days) << c.days;
        EXPECT_EQ(t->records().at(key), (CertWarningRecord{*c.stage, "2026-06-15"})) << c.days;
    }
}

// The stage rises from 30 at 20 days left to 14, 7 and expired. Rechecks within a stage show
// nothing, even on later days, and 0 days left stays stage 7. The expired stage uses a different
// title.
TEST_F(CertExpiry, OneWarningPerStageAndAtMostOnePerDay)
{
    // 20 days and one hour left at the start; the clock then walks forward.
    const SysTime end = now + chr::days(20) + 1h;
    const auto cert = certEnding(end);
    auto t = tracker();

    t->check(cert.cert.get());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "E-imza sertifikanızın süresi doluyor");
    // The end is 2026-07-05 01:30 in UTC+3 (22:30 UTC the day before).
    EXPECT_EQ(shown[0].message,
              "Süresi 20 gün sonra (05.07.2026) doluyor. Yenilemek için sertifika sağlayıcınıza başvurun.");

    t->check(cert.cert.get()); // same day
    now += 24h;                // 19 days: still stage 30
    t->check(cert.cert.get());
    EXPECT_EQ(shown.size(), 1u);

    now = kStart + chr::days(6); // 14 days: stage 14
    t->check(cert.cert.get());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[1].message.find("14 gün sonra"), std::string::npos);

    now = kStart + chr::days(13); // 7 days: stage 7
    t->check(cert.cert.get());
    ASSERT_EQ(shown.size(), 3u);
    now = kStart + chr::days(20); // an hour left: 0 days, still stage 7
    t->check(cert.cert.get());
    EXPECT_EQ(shown.size(), 3u);

    now = end + 2h; // expired: the last stage
    t->check(cert.cert.get());
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[3].title, "E-imza sertifikanızın süresi doldu");
    now += chr::days(3);
    t->check(cert.cert.get());
    EXPECT_EQ(shown.size(), 4u);
}

// At 02:30 local the certificate reaches stage 14, but a warning was already shown that day. The
// record keeps stage 30, and the stage 14 warning comes at the first check of the next local day.
TEST_F(CertExpiry, AStagePassedOnAWarnedDayIsShownTheNextDay)
{
    // 00:30 local: 15 days and an hour left (stage 30); 02:30: 14 days 23 hours (stage 14), same day.
    const auto cert = certEnding(now + chr::days(15) + 1h);
    auto t = tracker();
    t->check(cert.cert.get());
    now += 2h;
    t->check(cert.cert.get());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(t->records().begin()->second.Stage, 30);

    now = kStart + 24h + 8h; // next local day, 08:30
    t->check(cert.cert.get());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(t->records().begin()->second, (CertWarningRecord{14, "2026-06-16"}));
}

// An expired certificate is warned about once. The state file stores -1 as the stage, and fresh
// trackers on later days see no new stage. Deleting the file brings the warning back.
TEST_F(CertExpiry, ExpiredIsWarnedOnceAcrossRestartsUntilTheFileIsDeleted)
{
    const auto cert = certEnding(now - chr::days(3));
    tracker()->check(cert.cert.get());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "E-imza sertifikanızın süresi doldu");
    EXPECT_EQ(
        shown[0].message,
        "Süresi 12.06.2026 tarihinde doldu; bu kartla imza atılamaz. Yenilemek için sertifika sağlayıcınıza başvurun.");

    // The file holds the stage in the agreed form.
    EXPECT_EQ(testsupport::readText(path()),
              R"({")" + certKey(cert.cert.get()).value() + R"(":{"stage":-1,"day":"2026-06-15"}})");

    for (int day = 1; day <= 3; ++day) {
        now = kStart + chr::days(day);
        tracker()->check(cert.cert.get()); // a fresh tracker: a restart
    }
    EXPECT_EQ(shown.size(), 1u);

    std::filesystem::remove(path());
    tracker()->check(cert.cert.get());
    EXPECT_EQ(shown.size(), 2u);
}

// Broken JSON loads as no records. The next check warns and rewrites the file with one record. On
// the second load only k1 survives, with its names in odd case: k2 has a text stage, k3 is an
// array, and k4 has stage 5, which is not a stage.
TEST_F(CertExpiry, AnUnreadableFileStartsEmpty)
{
    std::filesystem::create_directories(path().parent_path());
    std::ofstream(path()) << R"({"ab":{"stage":"x"}, "cd":)";
    const auto cert = certEnding(now + chr::days(5));
    auto t = tracker();
    EXPECT_TRUE(t->records().empty());
    t->check(cert.cert.get());
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(t->records().size(), 1u);

    // Entries of the wrong shape are skipped, good ones kept, member names matched without case.
    std::ofstream(path(), std::ios::trunc)
        << R"({"k1":{"Stage":14,"DAY":"2026-01-02"},"k2":{"stage":"14","day":"x"},"k3":[],"k4":{"stage":5,"day":"d"}})";
    EXPECT_EQ(tracker()->records(), (CertWarningRecords{{"k1", {14, "2026-01-02"}}}));
}

TEST_F(CertExpiry, SkippedRecordsAreNamedInOneWarningPerLoad)
{
    // A ring buffer logger captures entries so each load's warning can be counted and read. The
    // logger is reset to NoOp at the end of the test.
    const auto ring = smartlog::NewRingBuffer(64);
    smartlog::setLogger(std::make_shared<smartlog::SmartLogger>(ring, nullptr, nullptr));
    const std::string good = R"("k0":{"stage":30,"day":"2026-06-01"})";
    const struct {
        const char* what;
        std::string record;
        std::string named;
    } cases[] = {
        {"a number", R"("k1":5)", R"("k1": not an object (number))"},
        {"an array", R"("k1":[30,"2026-06-01"])", R"("k1": not an object (array))"},
        {"stage as text", R"("k1":{"stage":"7","day":"2026-06-01"})", R"("k1": stage not a whole number (string))"},
        {"stage 5", R"("k1":{"stage":5,"day":"2026-06-01"})", R"("k1": stage 5 is not a warning stage)"},
        {"stage wrapping to -1", R"("k1":{"stage":18446744073709551615,"day":"2026-06-01"})",
         R"("k1": stage 18446744073709551615 is not a warning stage)"},
        {"stage missing", R"("k1":{"day":"2026-06-01"})", R"("k1": no stage)"},
        {"day missing", R"("k1":{"stage":7})", R"("k1": no day)"},
        {"day empty", R"("k1":{"stage":7,"day":""})", R"("k1": no day)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(path().parent_path());
        std::ofstream(path(), std::ios::trunc) << "{" << good << "," << c.record << "}";
        const std::size_t before = ring->Recent().size();
        EXPECT_EQ(tracker()->records(), (CertWarningRecords{{"k0", {30, "2026-06-01"}}}));
        const auto entries = ring->Recent();
        ASSERT_EQ(entries.size(), before + 1);
        const smartlog::Entry& e = entries.back();
        EXPECT_EQ(e.Level, "warning");
        EXPECT_EQ(e.Category, "general");
        EXPECT_EQ(e.UserMessage, "Durum dosyası okunamadı");
        EXPECT_EQ(e.Technical, "path=" + path().string() + " err=cert-warnings: 1 record(s) skipped: " + c.named);
    }

    // Many bad records: one warning that names the first few and counts the rest.
    std::ofstream(path(), std::ios::trunc) << R"({"a":1,"b":2,"c":3,"d":4,"e":5,)" << good << "}";
    const std::size_t before = ring->Recent().size();
    EXPECT_EQ(tracker()->records().size(), 1u);
    const auto entries = ring->Recent();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(
        entries.back().Technical,
        "path=" + path().string() +
            R"( err=cert-warnings: 5 record(s) skipped: "a": not an object (number); "b": not an object (number); )"
            R"("c": not an object (number); and 2 more)");

    // A sound file loads without a word.
    std::ofstream(path(), std::ios::trunc) << "{" << good << "}";
    const std::size_t quiet = ring->Recent().size();
    EXPECT_EQ(tracker()->records().size(), 1u);
    EXPECT_EQ(ring->Recent().size(), quiet);
    // Restores a no-op logger so later tests do not log into this test's ring.
    smartlog::setLogger(smartlog::NoOp());
}

// The issuer is part of the key, so the same serial from two CAs gives two keys, two records and
// two warnings.
TEST_F(CertExpiry, SameSerialFromTwoIssuersKeepsTwoRecords)
{
    const TestCA other = TestCA::create("Another Root", KeyType::ecP256);
    const auto a = certEnding(now + chr::days(10), 4242);
    const auto b = certEnding(now + chr::days(10), 4242, &other);
    auto t = tracker();
    t->check(a.cert.get());
    t->check(b.cert.get());
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(t->records().size(), 2u);
    EXPECT_NE(certKey(a.cert.get()).value(), certKey(b.cert.get()).value());
}

// The expected key is rebuilt by hand: SHA-256 over the issuer's DER name followed by the serial's
// magnitude bytes, with the first 16 digest bytes in lower-case hex, 32 characters. DER writes 255
// as 00 FF to keep it positive, but the key uses only FF. A null certificate gives no key.
TEST_F(CertExpiry, CertificateKeyUsesTheSerialMagnitudeWithoutLeadingZeros)
{
    // 255 is DER-encoded as 00 FF; the key takes the one byte FF.
    const auto cert = certEnding(now + chr::days(10), 255);
    unsigned char* der = nullptr;
    const int len = i2d_X509_NAME(X509_get_issuer_name(cert.cert.get()), &der);
    std::vector<unsigned char> input(der, der + len);
    OPENSSL_free(der);
    input.push_back(0xFF);
    unsigned char digest[32];
    EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha256(), nullptr);
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        static const char* digits = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    EXPECT_EQ(certKey(cert.cert.get()).value(), hex);
    EXPECT_FALSE(certKey(nullptr));
}

// alertDaysLeft is computed from the current clock, dropping from 5 to 4 a day later. Checking a
// certificate with 100 days left clears it and shows nothing.
TEST_F(CertExpiry, ACardWithPlentyOfTimeClearsTheDaysShown)
{
    const auto soon = certEnding(now + chr::days(5) + 1h);
    const auto later = certEnding(now + chr::days(100));
    auto t = tracker();
    t->check(soon.cert.get());
    EXPECT_EQ(t->alertDaysLeft(), 5);
    now += 24h;
    EXPECT_EQ(t->alertDaysLeft(), 4); // follows the clock
    t->check(later.cert.get());
    EXPECT_EQ(t->alertDaysLeft(), std::nullopt);
    EXPECT_EQ(shown.size(), 1u);
}

// The days are passed in directly, not derived from `end`. The printed date is always the local
// date of `end`, a day after its UTC date. Zero days uses the "today" wording without a date, and
// a negative count uses the expired title and the past-tense message.
TEST_F(CertExpiry, WarningTexts)
{
    // 21:30 UTC on the 31st is already the 1st of the next month in UTC+3.
    const CertTime end = chr::sys_days(chr::year(2026) / 3 / 31) + 21h + 30min;
    const struct {
        int days;
        std::string title, message;
    } cases[] = {
        {-1, "E-imza sertifikanızın süresi doldu",
         "Süresi 01.04.2026 tarihinde doldu; bu kartla imza atılamaz. Yenilemek için sertifika sağlayıcınıza "
         "başvurun."},
        {0, "E-imza sertifikanızın süresi doluyor",
         "Süresi bugün doluyor. Yenilemek için sertifika sağlayıcınıza başvurun."},
        {1, "E-imza sertifikanızın süresi doluyor",
         "Süresi 1 gün sonra (01.04.2026) doluyor. Yenilemek için sertifika sağlayıcınıza başvurun."},
    };
    for (const auto& c : cases) {
        const CertWarningText text = certWarningText(c.days, end);
        EXPECT_EQ(text.Title, c.title) << c.days;
        EXPECT_EQ(text.Message, c.message) << c.days;
    }
}

} // namespace
} // namespace tarvikvx
