// The card routes of the real executable over real HTTP with a real token (SoftHSM2); signature
// files are checked with `openssl cms -verify`. A copy of the mock module with a slow signer stands in
// where a batch has to hold the cards for a while.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "platform/codec/base64.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/mock_trace.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/text_search.hpp"
#include "support/wait.hpp"

namespace tarvikvx {
namespace {

using testsupport::jsonStringField;
using testsupport::occurrences;

using platform::codec::base64Decode;
using platform::codec::base64Encode;
using testsupport::httpRequest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the signing routes of the real executable over HTTP. The fixture holds two SoftHSM2
// tokens with certificates from a test CA, plus a copied PKCS#11 mock module whose script slows
// down C_Sign. SetUp builds the tokens, writes the CA certificate that openssl verifies against,
// prepares the mock copy and its script, and starts one helper that loads both modules. The tests
// post JSON bodies, either from signBody or written by hand, and compare status, code, message and
// pinStatus. They decode sgnBase64 and count its signers with verifiedSigners. kCountLow is the
// message expected after a wrong PIN, both in a single sign's error and in each batch item's
// error.
constexpr const char* kCountLow =
    "Hatalı PIN. Deneme hakkınız azaldı; kartınızın kilitlenmemesi için PIN'inizi dikkatle girin.";

class SignOverHttp : public ::testing::Test {
protected:
    // The two tokens have different labels, PINs and holders, so co-signing with B adds a second,
    // distinct signer.
    void SetUp() override
    {
        if (testsupport::softHsmSystemModule().empty())
            GTEST_SKIP() << "SoftHSM2 is not installed";
        hsm_ = std::make_unique<testsupport::SoftHsm>(dir_.path() / "hsm");
        ca_ = std::make_unique<testsupport::TestCA>(testsupport::TestCA::create("HTTP Test Root"));
        a_ = hsm_->addToken("KART A", "1234", *ca_, "A KULLANICI");
        b_ = hsm_->addToken("KART B", "5678", *ca_, "B KULLANICI");
        caPem_ = dir_.path() / "root.pem";
        std::ofstream(caPem_) << ca_->certPem();

        // A slow mock card in slot 0 of a second module, for holding the cards during a batch.
        const fs::path mockDir = dir_.path() / "mock";
        fs::create_directories(mockDir);
        mockPath_ = mockDir / "libmockp11.so";
        // The module is copied so that its script can be written beside the copy, under the copy's
        // path plus ".script". The script gives slot 0 the issued certificate, delays C_Sign by
        // 150 and traces calls into the "calls" file.
        fs::copy_file(TARVIKVX_MOCKP11_MODULE, mockPath_);
        testsupport::CertOptions o;
        o.commonName = "MOCK KULLANICI";
        const fs::path mockCert = mockDir / "cert.der";
        std::ofstream(mockCert, std::ios::binary) << ca_->issue(o).certDer();
        std::ofstream(mockPath_.string() + ".script")
            << "slot 0 label=\"YAVAS\" cert=" << mockCert.string() << "\ndelay C_Sign 150\ntrace "
            << (mockDir / "calls").string() << "\n";

        // Pkcs11LibPaths lists the SoftHSM module and then the mock copy. SOFTHSM2_CONF points
        // SoftHSM at this fixture's token directory.
        helper_.emplace(testsupport::HelperProcess::start(
            {.appsettings = R"({"TarviKvxService":{"Port":{PORT},"Pkcs11LibPaths":[")" + hsm_->modulePath().string() +
                 R"(",")" + mockPath_.string() + R"("]}})",
             .env = {{"SOFTHSM2_CONF", hsm_->conf().string()}}}));
    }

    void TearDown() override
    {
        // helper_ is empty when SetUp skipped, so nothing is stopped; otherwise the helper's exit
        // status must be 0.
        if (helper_)
            EXPECT_EQ(helper_->stop(), 0);
    }

    // The 60 s default leaves room for the body of more than 32 MiB and for the batches.
    testsupport::HttpResponse post(const std::string& path, const std::string& body,
                                   std::chrono::milliseconds timeout = 60s)
    {
        return httpRequest(helper_->port(), "POST", path, {{"Content-Type", "application/json"}}, body, timeout);
    }

    // An empty pin uses the token's own PIN; existingSgnBase64 is added only when co-signing. For
    // example, signBody(a_, "A") gives contentXmlBase64 "QQ==", a_'s slot and pin "1234".
    std::string signBody(const testsupport::SoftToken& t, const std::string& content, const std::string& existing = "",
                         const std::string& pin = "")
    {
        std::string body = R"({"contentXmlBase64":")" + base64Encode(content) + R"(","slotId":)" +
            std::to_string(t.slot) + R"(,"pin":")" + (pin.empty() ? t.pin : pin) + "\"";
        if (!existing.empty())
            body += R"(,"existingSgnBase64":")" + base64Encode(existing) + "\"";
        return body + "}";
    }

    // `openssl cms -verify` of a detached signature file over the content; the number of signers on success.
    int verifiedSigners(std::string_view sgn, std::string_view content) const
    {
        return testsupport::opensslVerifiedSigners(dir_.path(), sgn, content, caPem_);
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::SoftHsm> hsm_;
    std::unique_ptr<testsupport::TestCA> ca_;
    testsupport::SoftToken a_, b_;
    fs::path caPem_;
    fs::path mockPath_;
    std::optional<testsupport::HelperProcess> helper_;
};

TEST_F(SignOverHttp, SignCoSignAndTheErrorAnswers)
{
    const std::string content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kvx>imzalı belge</kvx>\n";
    const auto first = post("/api/sign", signBody(a_, content));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    const std::string sgn1 = base64Decode(jsonStringField(first.body, "sgnBase64")).value();
    EXPECT_EQ(verifiedSigners(sgn1, content), 1);

    const auto second = post("/api/sign", signBody(b_, content, sgn1));
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(verifiedSigners(base64Decode(jsonStringField(second.body, "sgnBase64")).value(), content), 2);

    std::string changed = content;
    // The content ends with "</kvx>\n", so size - 3 is the 'x'; flipping its low bit makes it 'y',
    // and the existing signature no longer covers the content.
    changed[content.size() - 3] ^= 1;
    const auto mismatch = post("/api/sign", signBody(b_, changed, sgn1));
    EXPECT_EQ(mismatch.status, 409);
    EXPECT_EQ(jsonStringField(mismatch.body, "code"), "content_mismatch");

    struct Case {
        std::string body;
        int status;
        std::string code;
        std::string message;
    };
    const std::string slotA = std::to_string(a_.slot);
    // Messages are compared exactly. A slotId of -1 and a body of (32 << 20) + 16 = 33,554,448
    // 'A's both fail at JSON parsing with 400, while a string that is not base64 gets past parsing
    // and answers 500 invalid_content.
    const Case cases[] = {
        // SoftHSM marks the PIN count as low after a failed login.
        {signBody(a_, content, "", "0000"), 401, "pin_incorrect", kCountLow},
        {R"({"contentXmlBase64":"QQ==","slotId":12345,"pin":"1234"})", 404, "no_token",
         "Bu slot için kart okuyucu bulunamadı."},
        {R"({"slotId":)" + slotA + R"(,"pin":"1234"})", 400, "invalid_request", "contentXmlBase64 zorunludur."},
        {R"({"contentXmlBase64":"not base64","slotId":)" + slotA + R"(,"pin":"1234"})", 500, "invalid_content",
         "İçerik base64 değil."},
        {R"({"contentXmlBase64":"QQ==","slotId":-1})", 400, "invalid_request", "İstek JSON çözümlenemedi."},
        {R"({"contentXmlBase64":")" + std::string((32u << 20) + 16, 'A') + "\"}", 400, "invalid_request",
         "İstek JSON çözümlenemedi."},
    };
    for (const auto& c : cases) {
        const auto r = post("/api/sign", c.body);
        EXPECT_EQ(r.status, c.status) << c.code;
        EXPECT_EQ(jsonStringField(r.body, "code"), c.code);
        EXPECT_EQ(jsonStringField(r.body, "message"), c.message);
        // pinStatus is expected only on the 401 answer and must be absent from the other errors.
        EXPECT_EQ(jsonStringField(r.body, "pinStatus"), c.status == 401 ? "count_low" : "");
    }
    const auto get = httpRequest(helper_->port(), "GET", "/api/sign");
    EXPECT_EQ(get.status, 405);
    // A wrong method gets a plain-text 405, not the JSON error body.
    EXPECT_EQ(get.body, "method not allowed\n");
}

// Item ids are d0 through d49. The first and last items are located by their id, and
// jsonStringField starts from that offset, so each signature is verified against its own content.
TEST_F(SignOverHttp, BatchOfFiftySignsAndTheBatchErrors)
{
    std::string items;
    for (int i = 0; i < 50; ++i)
        items += (i ? "," : "") + std::string(R"({"id":"d)") + std::to_string(i) + R"(","contentXmlBase64":")" +
            base64Encode("<kvx>" + std::to_string(i) + "</kvx>") + "\"}";
    const auto r = post("/api/sign-batch",
                        R"({"slotId":)" + std::to_string(a_.slot) + R"(,"pin":"1234","items":[)" + items + "]}");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    EXPECT_EQ(occurrences(r.body, "\"sgnBase64\""), 50u);
    for (const int i : {0, 49}) {
        const auto at = r.body.find("{\"id\":\"d" + std::to_string(i) + "\"");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(verifiedSigners(base64Decode(jsonStringField(r.body, "sgnBase64", at)).value(),
                                  "<kvx>" + std::to_string(i) + "</kvx>"),
                  1);
    }

    const auto wrongPin = post("/api/sign-batch",
                               R"({"slotId":)" + std::to_string(a_.slot) + R"(,"pin":"0000","items":[)" +
                                   R"({"id":"x","contentXmlBase64":"QQ=="},{"id":"y","contentXmlBase64":"QQ=="}]})");
    EXPECT_EQ(wrongPin.status, 200);
    // A wrong PIN in a batch still gives 200, with the same kCountLow error on every item instead
    // of a signature.
    EXPECT_EQ(wrongPin.body,
              "{\"results\":[{\"id\":\"x\",\"error\":\"" + std::string(kCountLow) + "\"},{\"id\":\"y\",\"error\":\"" +
                  std::string(kCountLow) + "\"}]}\n");

    // 51 items with no slotId or pin still get too_many_items, so the count is checked before the
    // other fields.
    const auto tooMany = post("/api/sign-batch", R"({"items":[)" + items + R"(,{"id":"51"}]})");
    EXPECT_EQ(tooMany.status, 400);
    EXPECT_EQ(tooMany.body,
              "{\"code\":\"too_many_items\",\"message\":\"Tek seferde en fazla 50 belge imzalanabilir.\"}\n");

    // An empty list, a null list and a missing list all get the same 400 message.
    for (const std::string body : {R"({"items":[]})", R"({"items":null})", R"({"pin":"1"})"}) {
        const auto none = post("/api/sign-batch", body);
        EXPECT_EQ(none.status, 400);
        EXPECT_EQ(none.body, "{\"code\":\"invalid_request\",\"message\":\"En az bir belge gereklidir.\"}\n");
    }
    // A top-level array instead of an object fails at parsing.
    const auto list = post("/api/sign-batch", R"([{"id":"a","contentXmlBase64":"QQ=="}])");
    EXPECT_EQ(list.status, 400);
    EXPECT_EQ(list.body, "{\"code\":\"invalid_request\",\"message\":\"İstek JSON çözümlenemedi.\"}\n");
}

TEST_F(SignOverHttp, ASignWaitsForABatchWhileHealthAnswersThroughout)
{
    // Six slow items on the mock card: twelve C_Sign calls of 150 ms hold the cards for about 2 s.
    std::string items;
    for (int i = 0; i < 6; ++i)
        items += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"(","contentXmlBase64":"QQ=="})";
    std::atomic<bool> batchDone{false};
    const auto start = std::chrono::steady_clock::now();
    // batchDone is set only after the batch answer arrives, and it ends the health loop below.
    auto batch = std::async(std::launch::async, [&] {
        auto r = post("/api/sign-batch", R"({"slotId":0,"pin":"1234","items":[)" + items + "]}");
        batchDone = true;
        return r;
    });
    // The batch holds the cards once its first signature is on the card.
    const fs::path calls = mockPath_.parent_path() / "calls";
    // Starting the single sign before any C_Sign is traced could let it take the cards first, and
    // then it would not be waiting for the batch.
    ASSERT_TRUE(testsupport::pollUntil([&] { return testsupport::tracedCalls(calls, "C_Sign") > 0; }, 20s));
    auto sign = std::async(std::launch::async, [&] {
        auto r = post("/api/sign", signBody(a_, "<kvx/>"));
        return std::make_pair(r, std::chrono::steady_clock::now() - start);
    });
    int healthWhileBusy = 0;
    // A health answer counts as "while busy" only if the batch had still not answered once that
    // health answer arrived.
    while (!batchDone) {
        const auto h = httpRequest(helper_->port(), "GET", "/api/health", {}, {}, 2s);
        EXPECT_EQ(h.status, 200);
        if (!batchDone)
            ++healthWhileBusy;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(healthWhileBusy, 0);
    const auto batchAnswer = batch.get();
    EXPECT_EQ(batchAnswer.status, 200);
    EXPECT_EQ(occurrences(batchAnswer.body, "{\"id\":"), 6u);
    // signEnded is measured from start, which was taken before the batch was posted, so any time
    // spent before the first C_Sign only adds to it.
    const auto [signAnswer, signEnded] = sign.get();
    EXPECT_EQ(signAnswer.status, 200) << signAnswer.body;
    // The mock's delays alone keep the cards busy for 1.8 s; an answer earlier than that would
    // mean the signature did not wait for the batch. (A lower bound: a slow machine only adds to it.)
    EXPECT_GE(signEnded, 1500ms);
}

} // namespace
} // namespace tarvikvx
