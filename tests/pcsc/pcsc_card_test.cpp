// The real executable with a card the way a user's card reaches it: pcscd, vsmartcard's virtual
// reader, the project's PIV card program (an authentication pair in 9A first, the non-repudiation
// signing pair in 9C second, whose key wants the PIN before every use) and OpenSC's PKCS #11 module,
// which the helper finds through its p11-kit file. Signature files are checked with `openssl cms`.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/events_sse_client.hpp"
#include "dn/dn.hpp"
#include "platform/codec/base64.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/pcsc_stack.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/text_search.hpp"
#include "support/wait.hpp"

namespace tarvikvx {
namespace {

using testsupport::jsonStringField;
using testsupport::occurrences;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::codec::base64Decode;
using platform::codec::base64Encode;
using testsupport::httpRequest;

constexpr const char* kOpenScModuleFile = "/usr/share/p11-kit/modules/opensc-pkcs11.module";
constexpr const char* kPin = "123456";

// A card event reaches the stream within the watcher's period (500 ms) plus pcscd's polling of the
// reader; the bound leaves a loaded machine room and measures nothing.
constexpr auto kEventBound = 10s;

void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The test CA and the card's two pairs, made once for the program (RSA key generation is slow).
struct CardKeys {
    testsupport::TestCA ca = testsupport::TestCA::create("PIV Test Root");
    testsupport::Issued auth;
    testsupport::Issued sign;

    CardKeys()
    {
        testsupport::CertOptions a;
        a.commonName = "KIMLIK DOGRULAMA";
        a.serialNumberAttr = "11111111110";
        a.nonRepudiation = false;
        auth = ca.issue(a);
        testsupport::CertOptions s;
        s.commonName = "NITELIKLI IMZA";
        s.serialNumberAttr = "11111111110";
        s.nonRepudiation = true;
        s.notAfter = std::chrono::system_clock::now() + std::chrono::days(400) + 1h;
        sign = ca.issue(s);
    }
};

const CardKeys& cardKeys()
{
    static const CardKeys keys;
    return keys;
}

class PcscCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(kOpenScModuleFile))
            GTEST_SKIP() << "OpenSC's PKCS #11 module is not announced to p11-kit: " << kOpenScModuleFile;
        std::string whyNot;
        stack_ = testsupport::PcscStack::start(dir_.path() / "pcsc", whyNot);
        if (!stack_)
            GTEST_SKIP() << whyNot;

        const CardKeys& k = cardKeys();
        const fs::path keys = dir_.path() / "keys";
        fs::create_directories(keys);
        writeFile(keys / "auth.pem", k.auth.keyPem());
        writeFile(keys / "auth.der", k.auth.certDer());
        writeFile(keys / "sign.pem", k.sign.keyPem());
        writeFile(keys / "sign.der", k.sign.certDer());
        writeFile(keys / "ca.pem", k.ca.certPem());
        cardOptions_.pin = kPin;
        cardOptions_.keys = {{0x9A, keys / "auth.pem", keys / "auth.der"},
                             {0x9C, keys / "sign.pem", keys / "sign.der"}};
    }

    void TearDown() override
    {
        if (helper_ && HasFailure()) {
            std::cerr << "--- helper log ---\n"
                      << helper_->logText() << "--- pcscd ---\n"
                      << stack_->log() << "--- card ---\n"
                      << testsupport::readText(dir_.path() / "card.log");
        }
    }

    void insertCard()
    {
        card_ = std::make_unique<testsupport::PivCard>(stack_->readerPort(), cardOptions_, dir_.path() / "card.log");
    }

    // The helper with nothing but the machine's drivers (OpenSC through its p11-kit file); SoftHSM's
    // p11-kit module, if installed, gets an empty token folder of its own.
    void startHelper()
    {
        const fs::path softhsm = dir_.path() / "softhsm";
        fs::create_directories(softhsm / "tokens");
        writeFile(softhsm / "softhsm2.conf", "directories.tokendir = " + (softhsm / "tokens").string() + "\n");
        helper_ = std::make_unique<testsupport::HelperProcess>(testsupport::HelperProcess::start(
            {.appsettings = R"({"TarviKvxService":{"Port":{PORT},"AllowedOrigins":[")" +
                 std::string(eventstest::kOrigin) + R"("]}})",
             .env = {stack_->clientEnv(), {"SOFTHSM2_CONF", (softhsm / "softhsm2.conf").string()}}}));
    }

    // The slot of the one reader with a card, once OpenSC sees the card.
    std::string cardSlot()
    {
        std::string body;
        const bool seen = testsupport::pollUntil(
            [&] {
                body = httpRequest(helper_->port(), "GET", "/api/readers").body;
                return body.find("\"slotId\"") != std::string::npos;
            },
            kEventBound, 50ms);
        if (!seen)
            return {};
        const auto at = body.find("\"slotId\":") + 9;
        return body.substr(at, body.find_first_of(",}", at) - at);
    }

    std::string signBody(const std::string& slot, const std::string& content, const std::string& pin) const
    {
        return R"({"contentXmlBase64":")" + base64Encode(content) + R"(","slotId":)" + slot + R"(,"pin":")" + pin +
            "\"}";
    }

    std::string batchBody(const std::string& slot, int n, const std::string& pin = kPin) const
    {
        std::string items;
        for (int i = 0; i < n; ++i)
            items += std::string(i ? "," : "") + R"({"id":"d)" + std::to_string(i) + R"(","contentXmlBase64":")" +
                base64Encode("<kvx belge=\"" + std::to_string(i) + "\"/>") + "\"}";
        return R"({"slotId":)" + slot + R"(,"pin":")" + pin + R"(","items":[)" + items + "]}";
    }

    // `openssl cms -verify` of a file over the content, trusting only the test root: signers that verify.
    int verifiedSigners(const std::string& sgnBase64, const std::string& content) const
    {
        const auto sgn = base64Decode(sgnBase64);
        if (!sgn)
            return 0;
        const std::string bytes(sgn->begin(), sgn->end());
        return testsupport::opensslVerifiedSigners(dir_.path(), bytes, content, dir_.path() / "keys" / "ca.pem");
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::PcscStack> stack_;
    testsupport::PivCardOptions cardOptions_;
    std::unique_ptr<testsupport::PivCard> card_;
    std::unique_ptr<testsupport::HelperProcess> helper_;
};

TEST_F(PcscCard, TheNonRepudiationCertificateAnswersAndSigns)
{
    insertCard();
    ASSERT_NO_FATAL_FAILURE(startHelper());
    const std::string slot = cardSlot();
    ASSERT_FALSE(slot.empty()) << "no reader with a card";

    // vpcd makes two readers; only the one with the card is listed.
    const auto readers = httpRequest(helper_->port(), "GET", "/api/readers");
    ASSERT_EQ(readers.status, 200);
    EXPECT_EQ(occurrences(readers.body, "\"slotId\""), 1u) << readers.body;
    EXPECT_NE(readers.body.find(R"("hasToken":true)"), std::string::npos) << readers.body;

    X509* signCert = cardKeys().sign.cert.get();
    const std::string subject = distinguishedNameText(X509_get_subject_name(signCert));
    for (const char* pin : {"", kPin}) {
        const auto cert = httpRequest(helper_->port(), "POST", "/api/certificate", {},
                                      R"({"slotId":)" + slot + R"(,"pin":")" + pin + "\"}");
        ASSERT_EQ(cert.status, 200) << cert.body;
        EXPECT_EQ(jsonStringField(cert.body, "subject"), subject) << cert.body;
        EXPECT_EQ(jsonStringField(cert.body, "serialNumber"), serialNumberText(signCert));
    }

    const std::string content = "<kvx><p>Kart okuyucudan imza</p></kvx>";
    const auto sign = httpRequest(helper_->port(), "POST", "/api/sign", {}, signBody(slot, content, kPin));
    ASSERT_EQ(sign.status, 200) << sign.body;
    EXPECT_EQ(jsonStringField(sign.body, "certificateSerial"), serialNumberText(signCert));
    EXPECT_EQ(jsonStringField(sign.body, "certificateSubject"), subject);
    EXPECT_EQ(verifiedSigners(jsonStringField(sign.body, "sgnBase64"), content), 1);
}

TEST_F(PcscCard, WrongPinsCountDownToLocked)
{
    insertCard();
    ASSERT_NO_FATAL_FAILURE(startHelper());
    const std::string slot = cardSlot();
    ASSERT_FALSE(slot.empty()) << "no reader with a card";

    // Three tries: the token's flags say what is left after each wrong PIN, and the last one
    // locks the card, so that even the right PIN is refused afterwards.
    std::vector<std::string> statuses;
    for (const char* pin : {"000000", "000000", "000000", kPin}) {
        const auto r = httpRequest(helper_->port(), "POST", "/api/sign", {}, signBody(slot, "<kvx/>", pin));
        EXPECT_EQ(r.status, 401) << r.body;
        EXPECT_EQ(jsonStringField(r.body, "code"), "pin_incorrect") << r.body;
        statuses.push_back(jsonStringField(r.body, "pinStatus"));
    }
    // OpenSC does not learn the PIV PIN's maximum, so two tries left carry no status yet.
    EXPECT_EQ(statuses, (std::vector<std::string>{"", "final_try", "locked", "locked"}));
}

TEST_F(PcscCard, PullingAndInsertingTheCardAreEvents)
{
    insertCard();
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_FALSE(cardSlot().empty()) << "no reader with a card";
    eventstest::SseClient sse(helper_->port());
    ASSERT_TRUE(sse.waitFor("retry: 3000\n\n", 5s)) << sse.received();
    // The card present at start is read once without an insertion event.
    ASSERT_TRUE(sse.waitFor(R"("type":"certificate_read")", kEventBound)) << sse.received();
    EXPECT_FALSE(sse.has(R"("type":"card_inserted")"));

    card_->pull();
    ASSERT_TRUE(sse.waitFor(R"("type":"card_removed")", kEventBound)) << sse.received();
    const std::size_t removedAt = sse.received().size();

    card_->insert();
    ASSERT_TRUE(sse.waitFor(R"("type":"card_inserted")", kEventBound)) << sse.received();
    // The certificate of the inserted card is read again (the second such event of the stream).
    const auto readAgain = [&] {
        (void)sse.waitFor("\n-never-\n", 50ms); // takes in what has arrived
        return sse.count(R"("type":"certificate_read")") >= 2;
    };
    ASSERT_TRUE(testsupport::pollUntil(readAgain, kEventBound, 1ms)) << sse.received();
    // The certificate read is the signing one: its end of validity is the 9C certificate's.
    const std::string tail = sse.received().substr(removedAt);
    const std::string validTo = utcTimeText(X509_get0_notAfter(cardKeys().sign.cert.get()));
    EXPECT_NE(tail.find("\"validTo\":\"" + validTo + "\""), std::string::npos) << tail;
    EXPECT_NE(tail.find("\"daysLeft\":400"), std::string::npos) << tail;
}

TEST_F(PcscCard, FiftyDocumentsWithOnePin)
{
    insertCard();
    ASSERT_NO_FATAL_FAILURE(startHelper());
    const std::string slot = cardSlot();
    ASSERT_FALSE(slot.empty()) << "no reader with a card";

    const auto r = httpRequest(helper_->port(), "POST", "/api/sign-batch", {}, batchBody(slot, 50), 120s);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(occurrences(r.body, "\"sgnBase64\""), 50u) << r.body;
    EXPECT_EQ(occurrences(r.body, "\"error\""), 0u) << r.body;
    EXPECT_EQ(occurrences(r.body, "\"certificateSerial\":\"" + serialNumberText(cardKeys().sign.cert.get()) + "\""),
              50u);
    // The first and the last file verify over their own documents.
    const auto first = r.body.find("\"id\":\"d0\"");
    const auto last = r.body.find("\"id\":\"d49\"");
    EXPECT_EQ(verifiedSigners(jsonStringField(r.body, "sgnBase64", first), "<kvx belge=\"0\"/>"), 1);
    EXPECT_EQ(verifiedSigners(jsonStringField(r.body, "sgnBase64", last), "<kvx belge=\"49\"/>"), 1);
}

TEST_F(PcscCard, ACardPulledDuringABatchFailsTheRestAndTheHelperGoesOn)
{
    cardOptions_.pullAfterSignatures = 5;
    insertCard();
    ASSERT_NO_FATAL_FAILURE(startHelper());
    const std::string slot = cardSlot();
    ASSERT_FALSE(slot.empty()) << "no reader with a card";

    const auto r = httpRequest(helper_->port(), "POST", "/api/sign-batch", {}, batchBody(slot, 12), 120s);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(occurrences(r.body, "\"sgnBase64\""), 5u) << r.body;
    EXPECT_EQ(occurrences(r.body, "\"error\""), 7u) << r.body;
    EXPECT_EQ(occurrences(r.body, "{\"id\":"), 12u) << r.body;

    // Still serving: no reader with a card now, and a new card signs again.
    EXPECT_EQ(httpRequest(helper_->port(), "GET", "/api/health").status, 200);
    ASSERT_TRUE(testsupport::pollUntil(
        [&] { return httpRequest(helper_->port(), "GET", "/api/readers").body == "[]\n"; }, kEventBound, 50ms));
    card_->pull();
    cardOptions_.pullAfterSignatures = 0;
    insertCard();
    const std::string again = cardSlot();
    ASSERT_FALSE(again.empty());
    const auto sign = httpRequest(helper_->port(), "POST", "/api/sign", {}, signBody(again, "<kvx/>", kPin));
    EXPECT_EQ(sign.status, 200) << sign.body;
}

} // namespace
} // namespace tarvikvx
