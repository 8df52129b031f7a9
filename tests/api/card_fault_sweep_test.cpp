// A card module failing at every call site of a signature, one at a time, over the real HTTP server:
// "/api/sign" and "/api/sign-batch" answer what the card-error rules say, the card lock is free again
// afterwards and every session the helper opened is closed.
//
// The sweep fails the n-th call of each PKCS #11 function for n = 1, 2, ... until a request no longer
// makes that many calls. Every call site reached must have a row in the table, so a new or lost card
// call shows up here as a missing or unused row.

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_readers.hpp"
#include "api/api_sign.hpp"
#include "api/api_sign_batch.hpp"
#include "api_card_fixture.hpp"
#include "platform/codec/base64.hpp"
#include "platform/http/server.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
using platform::codec::base64Encode;

// The functions failed in turn; C_FindObjectsFinal joins the card calls of the signing sequence.
const char* const kFunctions[] = {
    "C_OpenSession", "C_Login", "C_FindObjectsInit", "C_FindObjects", "C_GetAttributeValue", "C_FindObjectsFinal",
    "C_SignInit",    "C_Sign",  "C_Logout",          "C_CloseSession"};

constexpr const char* kCkrFunctionFailed = "0x6";

// What one request answers when the n-th call of a function fails.
struct SignOutcome {
    int status;          // 200: a signature file
    std::string code;    // error code, empty on success
    std::string message; // error message, or the warning logged on success (may be empty)
};

// "/api/sign": one session, one login, the certificate search, the key search, then the signature
// (C_GetAttributeValue and C_Sign are called twice each: length, then value). The certificate's
// CKA_ID (#3, which this token does not have) and the key's CKA_ALWAYS_AUTHENTICATE (#4, #5) are
// optional: a module that cannot give them still signs, as a key without either.
const std::map<std::string, SignOutcome> kSign = {
    {"C_OpenSession#1", {500, "session_open_failed", "Oturum açılamadı."}},
    {"C_Login#1", {401, "pin_incorrect", "Hatalı PIN."}},
    {"C_FindObjectsInit#1", {500, "find_init_failed", "Sertifika aranamadı."}},
    {"C_FindObjectsInit#2", {500, "find_init_failed", "Anahtar aranamadı."}},
    {"C_FindObjects#1", {404, "no_certificate", "Kartta sertifika bulunamadı."}},
    {"C_FindObjects#2", {500, "no_private_key", "Karta ait özel anahtar bulunamadı."}},
    {"C_GetAttributeValue#1", {500, "cert_read_failed", "Sertifika okunamadı."}},
    {"C_GetAttributeValue#2", {500, "cert_read_failed", "Sertifika okunamadı."}},
    {"C_GetAttributeValue#3", {200, "", ""}},
    {"C_GetAttributeValue#4", {200, "", ""}},
    {"C_GetAttributeValue#5", {200, "", ""}},
    {"C_FindObjectsFinal#1", {200, "", "sertifika arama sonlandırılamadı"}},
    {"C_FindObjectsFinal#2", {200, "", "anahtar arama sonlandırılamadı"}},
    {"C_SignInit#1", {500, "sign_init_failed", "İmza başlatılamadı."}},
    {"C_Sign#1", {500, "sign_failed", "İmza alınamadı."}},
    {"C_Sign#2", {500, "sign_failed", "İmza alınamadı."}},
    {"C_Logout#1", {200, "", "kart çıkışı yapılamadı (logout)"}},
    {"C_CloseSession#1", {200, "", "kart oturumu kapatılamadı"}},
};

// "/api/sign-batch" with the items "a" and "b": the error text of each ("" = signed), and the warning
// logged (may be empty). A session that cannot open gives both items its message; a token failure
// during one item's signature fails that item only.
struct BatchOutcome {
    std::string a;
    std::string b;
    std::string warning;
};

const std::string kSignFailed = "İmzalama başarısız.";

const std::map<std::string, BatchOutcome> kBatch = {
    {"C_OpenSession#1", {"Oturum açılamadı.", "Oturum açılamadı.", ""}},
    {"C_Login#1", {"Hatalı PIN.", "Hatalı PIN.", ""}},
    {"C_FindObjectsInit#1", {"Sertifika aranamadı.", "Sertifika aranamadı.", ""}},
    {"C_FindObjectsInit#2", {"Anahtar aranamadı.", "Anahtar aranamadı.", ""}},
    {"C_FindObjects#1", {"Kartta sertifika bulunamadı.", "Kartta sertifika bulunamadı.", ""}},
    {"C_FindObjects#2", {"Karta ait özel anahtar bulunamadı.", "Karta ait özel anahtar bulunamadı.", ""}},
    {"C_GetAttributeValue#1", {"Sertifika okunamadı.", "Sertifika okunamadı.", ""}},
    {"C_GetAttributeValue#2", {"Sertifika okunamadı.", "Sertifika okunamadı.", ""}},
    {"C_GetAttributeValue#3", {"", "", ""}},
    {"C_GetAttributeValue#4", {"", "", ""}},
    {"C_GetAttributeValue#5", {"", "", ""}},
    {"C_FindObjectsFinal#1", {"", "", "sertifika arama sonlandırılamadı"}},
    {"C_FindObjectsFinal#2", {"", "", "anahtar arama sonlandırılamadı"}},
    {"C_SignInit#1", {kSignFailed, "", ""}},
    {"C_SignInit#2", {"", kSignFailed, ""}},
    {"C_Sign#1", {kSignFailed, "", ""}},
    {"C_Sign#2", {kSignFailed, "", ""}},
    {"C_Sign#3", {"", kSignFailed, ""}},
    {"C_Sign#4", {"", kSignFailed, ""}},
    {"C_Logout#1", {"", "", "kart çıkışı yapılamadı (logout)"}},
    {"C_CloseSession#1", {"", "", "kart oturumu kapatılamadı"}},
};

bool loggedWarning(const cardtest::LogCapture& log, const std::string& warning)
{
    for (const auto& e : log.entries()) {
        if (e.Level == "warning" && e.Category == "pkcs11" && e.UserMessage == warning)
            return true;
    }
    return false;
}

class CardFaultSweep : public apitest::MockCardTest {
protected:
    void SetUp() override
    {
        MockCardTest::SetUp();
        // The token's certificate with a key the mock really signs with, so the paths past a failing
        // logout or close end in a signature file that the signature builder accepts.
        testsupport::CertOptions o;
        o.commonName = "TEST KULLANICI";
        o.serial = 4242;
        const auto issued = ca_->issue(o);
        cardtest::writeFile(certPath_, issued.certDer());
        keyPath_ = (dir_.path() / "key.pem").string();
        cardtest::writeFile(keyPath_, issued.keyPem());
        load("signkey=" + keyPath_);

        auto listener = http::Listener::bind("127.0.0.1", 0);
        ASSERT_TRUE(listener) << listener.error().text();
        port_ = listener->port();
        router_.handle("/api/sign", SignHandler(agg_));
        router_.handle("/api/sign-batch", SignBatchHandler(agg_));
        router_.handle("/api/readers", ReadersHandler(agg_));
        server_ = std::make_unique<http::Server>(std::move(*listener), router_.asHandler());
        serving_ = std::jthread([this] { (void)server_->serve(); });
    }

    void TearDown() override
    {
        if (server_)
            (void)server_->shutdown(5s);
        serving_ = {};
        MockCardTest::TearDown();
    }

    void failNth(const std::string& fn, int nth) const
    {
        rescript("signkey=" + keyPath_, "fail " + fn + " " + kCkrFunctionFailed + " nth=" + std::to_string(nth));
        mock_->resetCounts();
    }

    testsupport::HttpResponse post(const std::string& path, const std::string& body) const
    {
        return testsupport::httpRequest(port_, "POST", path, {{"Content-Type", "application/json"}}, body, 30s);
    }

    // After every request: the card lock is free (the reader list answers at once instead of waiting
    // behind a lock that was never released), and every session opened was closed.
    void expectCardsReleased(const std::string& label) const
    {
        const auto readers = testsupport::httpRequest(port_, "GET", "/api/readers", {}, {}, 5s);
        EXPECT_EQ(readers.status, 200) << label << ": the card lock is still held";
        EXPECT_EQ(mock_->openSessions(), 0) << label;
    }

    // Runs `request` with the n-th call of each function failing, n = 1, 2, ... for as long as the
    // request reaches that call; `check` sees the key "C_Fn#n". Returns the keys that were reached.
    template <typename Request, typename Check> std::vector<std::string> sweep(Request request, Check check)
    {
        std::vector<std::string> reached;
        for (const std::string fn : kFunctions) {
            for (int nth = 1;; ++nth) {
                failNth(fn, nth);
                cardtest::LogCapture log;
                const auto answer = request();
                const std::string key = fn + "#" + std::to_string(nth);
                if (mock_->calls(fn.c_str()) < nth) {
                    // Not reached: nothing failed, so this is a plain signature.
                    check(std::string{}, answer, log);
                    break;
                }
                reached.push_back(key);
                check(key, answer, log);
                expectCardsReleased(key);
            }
        }
        return reached;
    }

    template <typename Table> static void expectAllRowsUsed(const Table& table, const std::vector<std::string>& reached)
    {
        std::vector<std::string> rows;
        for (const auto& [key, _] : table)
            rows.push_back(key);
        std::vector<std::string> sorted = reached;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, rows) << "call sites reached and table rows differ";
    }

    std::string keyPath_;
    int port_ = 0;
    http::Router router_;
    std::unique_ptr<http::Server> server_;
    std::jthread serving_;
};

const std::string kContent = base64Encode(std::string_view("<kvx><p>imza</p></kvx>"));

// The answer of "/api/sign" when `key` failed ("" = nothing failed).
void checkSign(const std::string& key, const testsupport::HttpResponse& answer, const cardtest::LogCapture& log)
{
    SignOutcome want{200, "", ""};
    if (!key.empty()) {
        const auto row = kSign.find(key);
        ASSERT_NE(row, kSign.end()) << key << " is reached but has no row";
        want = row->second;
    }
    EXPECT_EQ(answer.status, want.status) << key << ": " << answer.body;
    if (want.status != 200) {
        EXPECT_EQ(answer.header("Content-Type"), "application/json") << key;
        EXPECT_EQ(answer.body, nlohmann::json({{"code", want.code}, {"message", want.message}}).dump() + "\n") << key;
        return;
    }
    const auto json = testsupport::parseJsonOrDiscarded(answer.body);
    ASSERT_TRUE(json.is_object()) << key << ": " << answer.body;
    EXPECT_EQ(json.value("certificateSerial", ""), "4242") << key;
    EXPECT_FALSE(json.value("sgnBase64", "").empty()) << key;
    if (!want.message.empty())
        EXPECT_TRUE(loggedWarning(log, want.message)) << key << ": no warning " << want.message;
}

// The answer of "/api/sign-batch" with the items "a" and "b" when `key` failed.
void checkBatch(const std::string& key, const testsupport::HttpResponse& answer, const cardtest::LogCapture& log)
{
    BatchOutcome want{"", "", ""};
    if (!key.empty()) {
        const auto row = kBatch.find(key);
        ASSERT_NE(row, kBatch.end()) << key << " is reached but has no row";
        want = row->second;
    }
    // Card failures never change the status of a batch.
    ASSERT_EQ(answer.status, 200) << key << ": " << answer.body;
    const auto json = testsupport::parseJsonOrDiscarded(answer.body);
    ASSERT_TRUE(json.is_object() && json["results"].is_array() && json["results"].size() == 2)
        << key << ": " << answer.body;
    const std::pair<std::string, std::string> items[] = {{"a", want.a}, {"b", want.b}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& result = json["results"][i];
        const auto& [id, error] = items[i];
        if (error.empty()) {
            EXPECT_EQ(result.value("id", ""), id) << key;
            EXPECT_FALSE(result.contains("error")) << key << ": " << result.dump();
            EXPECT_FALSE(result.value("sgnBase64", "").empty()) << key << ": " << id;
        } else {
            // Only the text of the error, never its code or a PIN status.
            EXPECT_EQ(result, nlohmann::json({{"id", id}, {"error", error}})) << key;
        }
    }
    if (!want.warning.empty())
        EXPECT_TRUE(loggedWarning(log, want.warning)) << key << ": no warning " << want.warning;
}

TEST_F(CardFaultSweep, SignAnswersEveryCardFailureByItsRule)
{
    const std::string body = R"({"contentXmlBase64":")" + kContent + R"(","slotId":0,"pin":"1234"})";
    const auto reached = sweep([&] { return post("/api/sign", body); }, checkSign);
    expectAllRowsUsed(kSign, reached);
}

TEST_F(CardFaultSweep, BatchAnswersEveryCardFailureByItsRule)
{
    const std::string body = R"({"slotId":0,"pin":"1234","items":[{"id":"a","contentXmlBase64":")" + kContent +
        R"("},{"id":"b","contentXmlBase64":")" + kContent + R"("}]})";
    const auto reached = sweep([&] { return post("/api/sign-batch", body); }, checkBatch);
    expectAllRowsUsed(kBatch, reached);
}

} // namespace
} // namespace tarvikvx
