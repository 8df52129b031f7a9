// "/api/sign": request decoding, the card-error table, and signing through the aggregator with the
// mock module for what a real token cannot show (PIN flags, failing calls).

#include <gtest/gtest.h>

#include <optional>

#include "api/api_sign.hpp"
#include "api_card_fixture.hpp"
#include "cades/errors.hpp"
#include "platform/codec/base64.hpp"

namespace tarvikvx {
namespace {

using apitest::call;
using platform::codec::base64Encode;

// The single answer for any body that cannot be read as a sign request. The JSON ends in a
// newline, as every answer in these tests does.
constexpr const char* kUnreadable = R"({"code":"invalid_request","message":"İstek JSON çözümlenemedi."})"
                                    "\n";

// A signer that keeps what it was asked and answers as told.
struct FakeSigner {
    // Holds the last request the handler passed on. It stays empty when the handler refuses a
    // body, which is how the tests show that no signing was attempted.
    std::optional<SignRequest> seen;
    // The signer's reply. It defaults to a three-byte signature, so any readable request answers
    // 200 unless a test sets another answer.
    platform::Result<SignResult> answer = SignResult{{1, 2, 3}, "CN=X", "7"};

    platform::http::Handler handler()
    {
        // The lambda captures this, so the FakeSigner must outlive the handler it returns. Every
        // test calls the handler within the signer's own scope. The card lock wait argument is
        // ignored.
        return SignHandler([this](SignRequest r, const CardLockWait&) {
            seen = std::move(r);
            return answer;
        });
    }
};

TEST(SignHandler, RejectsUnreadableBodiesWithoutSigning)
{
    // Each body fails either in parsing or in the type of a known member: empty, not JSON, JSON
    // that is not an object, a trailing comma, a negative, fractional, quoted or too large slotId,
    // a numeric pin or numeric content. The last slotId is 2^64, one past the largest 64-bit
    // unsigned value.
    const std::string bad[] = {
        "",
        "not json",
        "[]",
        "\"text\"",
        "{\"contentXmlBase64\":\"QQ==\",}",
        R"({"contentXmlBase64":"QQ==","slotId":-1})",
        R"({"contentXmlBase64":"QQ==","slotId":1.5})",
        R"({"contentXmlBase64":"QQ==","slotId":"1"})",
        R"({"contentXmlBase64":"QQ==","pin":1234})",
        R"({"contentXmlBase64":5})",
        R"({"contentXmlBase64":"QQ==","slotId":18446744073709551616})",
    };
    for (const auto& body : bad) {
        // A fresh signer for each body, so a request seen in an earlier case cannot satisfy the
        // check below.
        FakeSigner signer;
        const auto rec = call(signer.handler(), "POST", body);
        EXPECT_EQ(rec.status(), 400) << body;
        EXPECT_EQ(rec.body(), kUnreadable) << body;
        EXPECT_FALSE(signer.seen) << body;
    }
}

// These bodies all read as JSON, including a top-level null, which counts as no members. The
// content check then answers with its own message rather than kUnreadable.
TEST(SignHandler, RequiresContentBeforeAnythingElse)
{
    // Only white space is no content either: the decoder skips line breaks and would sign zero bytes.
    for (const std::string body :
         {"{}", "null", R"({"contentXmlBase64":null,"slotId":1})", R"({"contentXmlBase64":""})",
          R"({"contentXmlBase64":"\n"})", R"({"contentXmlBase64":"\r\n\r\n"})", R"({"contentXmlBase64":" \t "})"}) {
        FakeSigner signer;
        const auto rec = call(signer.handler(), "POST", body);
        EXPECT_EQ(rec.status(), 400) << body;
        EXPECT_EQ(rec.body(), "{\"code\":\"invalid_request\",\"message\":\"contentXmlBase64 zorunludur.\"}\n") << body;
        EXPECT_FALSE(signer.seen);
    }
}

TEST(SignHandler, MatchesMembersWithoutRegardToCaseAndSkipsUnknownOnes)
{
    FakeSigner signer;
    // An unknown nested object and array come before and after the known members, whose names are
    // in other cases. Each known member is still read.
    const auto rec = call(signer.handler(), "POST",
                          R"({"extra":{"a":[1,{"b":null}]},"CONTENTXMLBASE64":"QUJD","SlotId":3,"PIN":"0000",)"
                          R"("existingsgnbase64":"RA==","more":[[]]})");
    ASSERT_EQ(rec.status(), 200) << rec.body();
    ASSERT_TRUE(signer.seen);
    EXPECT_EQ(signer.seen->ContentXmlBase64, "QUJD");
    EXPECT_EQ(signer.seen->SlotID, 3u);
    EXPECT_EQ(signer.seen->Pin, "0000");
    EXPECT_EQ(signer.seen->ExistingSgnBase64, "RA==");

    // A missing slotId reads as 0 and a missing pin as the empty string.
    FakeSigner noSlot;
    ASSERT_EQ(call(noSlot.handler(), "POST", R"({"contentXmlBase64":"QUJD"})").status(), 200);
    EXPECT_EQ(noSlot.seen->SlotID, 0u);
    EXPECT_EQ(noSlot.seen->Pin, "");
}

TEST(SignHandler, BodyLimitIs32MiB)
{
    const std::string head = R"({"contentXmlBase64":")";
    const std::string tail = "\"}";
    // 32 << 20 = 33,554,432 bytes. The head is 21 bytes and the tail 2, so the body at the limit
    // carries 33,554,409 'A's.
    const std::size_t limit = 32u << 20;
    for (const auto& [size, status] : {std::pair<std::size_t, int>{limit, 200}, {limit + 1, 400}}) {
        std::string body = head + std::string(size - head.size() - tail.size(), 'A') + tail;
        ASSERT_EQ(body.size(), size);
        FakeSigner signer;
        const auto rec = call(signer.handler(), "POST", body);
        EXPECT_EQ(rec.status(), status) << size;
        // At the limit the signer is reached. One byte more answers 400 and never reaches it.
        EXPECT_EQ(signer.seen.has_value(), status == 200);
    }
    // What follows the value is not read, so it does not count against the limit either.
    FakeSigner signer;
    const auto rec = call(signer.handler(), "POST", R"({"contentXmlBase64":"QQ=="})" + std::string(limit, ' '));
    EXPECT_EQ(rec.status(), 200);
}

TEST(SignHandler, ReadsOneValueAndIgnoresWhatFollows)
{
    const std::string value = R"({"contentXmlBase64":"QUJD","slotId":1})";
    // Each trailing piece would break a parse of the whole body: stray text, a second object, an
    // unclosed array, a lone comma, even a second request with other content. Only the first value
    // is used.
    for (const std::string trailing :
         {" x", "{}", "\n\n[1,2", "garbage}", ",", "\x00\xff", "{\"contentXmlBase64\":\"RA==\"}"}) {
        FakeSigner signer;
        const auto rec = call(signer.handler(), "POST", value + trailing);
        EXPECT_EQ(rec.status(), 200) << trailing;
        ASSERT_TRUE(signer.seen) << trailing;
        EXPECT_EQ(signer.seen->ContentXmlBase64, "QUJD") << trailing;
        EXPECT_EQ(signer.seen->SlotID, 1u) << trailing;
    }
}

TEST(SignHandler, SuccessBodyHasTheThreeMembersInOrder)
{
    FakeSigner signer;
    signer.answer =
        SignResult{{0xde, 0xad, 0xbe, 0xef}, "SERIALNUMBER=1,CN=A <B> & C,C=TR", "123456789012345678901234567890"};
    const auto rec = call(signer.handler(), "POST", R"({"contentXmlBase64":"QQ=="})");
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    // Members come out as certificateSerial, certificateSubject, sgnBase64, in that order, and the
    // body ends in a newline.
    EXPECT_EQ(rec.body(),
              "{\"certificateSerial\":\"123456789012345678901234567890\","
              "\"certificateSubject\":\"SERIALNUMBER=1,CN=A \\u003cB\\u003e \\u0026 C,C=TR\","
              "\"sgnBase64\":\"3q2+7w==\"}\n");
}

TEST(SignHandler, CardErrorsAnywhereInTheChainChooseTheStatus)
{
    struct Case {
        Pkcs11Error error;
        int status;
        const char* code; // as answered
    };
    // Each code picks its status. A missing token or certificate gives 404, a wrong PIN 401, a
    // content mismatch 409 and a library that cannot load 503. An unreadable existing signature
    // file gives 400, and the other codes 500.
    const Case cases[] = {
        {{CardErrorCode::noToken, "Bu slot için kart okuyucu bulunamadı.", ""}, 404, "no_token"},
        {{CardErrorCode::noCertificate, "Kartta sertifika bulunamadı.", ""}, 404, "no_certificate"},
        {{CardErrorCode::pinIncorrect, "Hatalı PIN.", ""}, 401, "pin_incorrect"},
        {{CardErrorCode::pinIncorrect, "PIN kilitlendi.", "locked"}, 401, "pin_incorrect"},
        {{CardErrorCode::contentMismatch, "uyuşmuyor", ""}, 409, "content_mismatch"},
        {{CardErrorCode::libraryLoadFailed, "yüklenemedi", ""}, 503, "library_load_failed"},
        {{CardErrorCode::invalidExistingSgn, "Mevcut imza dosyası çözümlenemedi.", ""}, 400, "invalid_existing_sgn"},
        {{CardErrorCode::invalidContent, "İçerik base64 değil.", ""}, 500, "invalid_content"},
        {{CardErrorCode::signFailed, "İmza alınamadı.", ""}, 500, "sign_failed"},
        {{CardErrorCode::noPrivateKey, "Karta ait özel anahtar bulunamadı.", ""}, 500, "no_private_key"},
    };
    for (const auto& c : cases) {
        FakeSigner signer;
        // Wrapped twice, as a token failure reaches the handler through the signature builder.
        signer.answer = std::unexpected(platform::Error::wrap(
            "add signer",
            platform::Error::wrap("sign", pkcs11Error(c.error.Code, c.error.Message, c.error.PinStatus))));
        const auto rec = call(signer.handler(), "POST", R"({"contentXmlBase64":"QQ=="})");
        EXPECT_EQ(rec.status(), c.status) << c.code;
        // Built from the case: code and message, then pinStatus only when PinStatus is not empty,
        // as in the "locked" row.
        std::string expected = "{\"code\":\"" + std::string(c.code) + "\",\"message\":\"" + c.error.Message + "\"";
        if (!c.error.PinStatus.empty())
            expected += ",\"pinStatus\":\"" + c.error.PinStatus + "\"";
        EXPECT_EQ(rec.body(), expected + "}\n");
        EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    }

    FakeSigner plain;
    // An error that carries no card code answers 500 sign_failed with a fixed message. Its
    // technical text never reaches the client.
    plain.answer = std::unexpected(platform::Error("fresh cms has 2 signers, want 1"));
    const auto rec = call(plain.handler(), "POST", R"({"contentXmlBase64":"QQ=="})");
    EXPECT_EQ(rec.status(), 500);
    EXPECT_EQ(rec.body(), "{\"code\":\"sign_failed\",\"message\":\"İmzalama başarısız.\"}\n");
}

TEST(SignHandler, EveryServerSideFailureLeavesItsTechnicalCauseInTheLog)
{
    struct Case {
        const char* what;
        platform::Error error;
        int status;
        std::string logged; // the warning's technical text; empty: no warning
    };
    // Server-side failures (500, 503) log one warning. Its text reads "/api/sign: <status> <code>:
    // " followed by the wrapped chain, with a card error's cause in parentheses. The 401 and 404
    // refusals log nothing.
    const Case cases[] = {
        {"token failure inside the builder",
         platform::Error::wrap("add signer",
                               pkcs11Error(CardErrorCode::signFailed, "İmza alınamadı.",
                                           platform::Error("pkcs11: 0x30: CKR_DEVICE_ERROR"))),
         500, "/api/sign: 500 sign_failed: add signer: İmza alınamadı. (pkcs11: 0x30: CKR_DEVICE_ERROR)"},
        {"signature check",
         platform::Error::wrap("add signer", platform::Error("wrong key: the signature does not verify")), 500,
         "/api/sign: 500 sign_failed: add signer: wrong key: the signature does not verify"},
        {"document",
         platform::Error::typed("İçerik base64 değil.",
                                DocumentError{CardErrorCode::invalidContent, "İçerik base64 değil."}),
         500, "/api/sign: 500 invalid_content: İçerik base64 değil."},
        {"library", pkcs11Error(CardErrorCode::libraryLoadFailed, "yüklenemedi"), 503,
         "/api/sign: 503 library_load_failed: yüklenemedi"},
        {"wrong pin", pkcs11Error(CardErrorCode::pinIncorrect, "Hatalı PIN."), 401, ""},
        {"no token", pkcs11Error(CardErrorCode::noToken, "Bu slot için kart okuyucu bulunamadı."), 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cardtest::LogCapture log;
        FakeSigner signer;
        signer.answer = std::unexpected(c.error);
        const std::string pin = "98765";
        // The request carries a PIN and a content value so the test can check that neither appears
        // in the log line.
        const auto rec = call(signer.handler(), "POST", R"({"contentXmlBase64":"QUJDRA==","pin":")" + pin + "\"}");
        EXPECT_EQ(rec.status(), c.status);
        const auto lines = log.lines();
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        // Each warning is in the pkcs11 category. The technical text follows " | " after the user
        // message.
        EXPECT_TRUE(lines[0].starts_with("warning [pkcs11] ")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(" | " + c.logged)) << lines[0];
        EXPECT_EQ(lines[0].find(pin), std::string::npos);
        EXPECT_EQ(lines[0].find("QUJDRA=="), std::string::npos);
    }
}

// ---- through the aggregator and the mock module ---------------------------------------------------

class SignWithMock : public apitest::MockCardTest {
protected:
    // Runs the real handler over the fixture's aggregator with its recorder. reports() then lists
    // what that recorder was given.
    apitest::Answer sign(const std::string& body) { return call(SignHandler(agg_, recorder()), "POST", body); }
    // Builds a request for slot 0. extra is pasted raw before the closing brace, so it must begin
    // with a comma. For example, body("QQ==") gives
    // {"contentXmlBase64":"QQ==","slotId":0,"pin":"1234"}.
    static std::string body(const std::string& content, const std::string& pin = "1234", const std::string& extra = "")
    {
        return R"({"contentXmlBase64":")" + content + R"(","slotId":0,"pin":")" + pin + "\"" + extra + "}";
    }
};

TEST_F(SignWithMock, TheTokenSignsADigestInfoWithOneLoginAndTheSessionIsClosed)
{
    load();
    cardtest::LogCapture log;
    // The mock's signature is a fixed byte pattern, which the signature builder refuses since it does
    // not verify with the certificate: a failure that is not a card error.
    const auto rec = sign(body(base64Encode(std::string_view("<kvx/>"))));
    EXPECT_EQ(rec.status(), 500);
    EXPECT_EQ(rec.body(), "{\"code\":\"sign_failed\",\"message\":\"İmzalama başarısız.\"}\n");
    // The user reads that signing failed; the log says which check refused the token's signature.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0],
              "warning [pkcs11] İmzalama başarısız. | /api/sign: 500 sign_failed: add signer: wrong key: "
              "the signature does not verify with the certificate's public key");
    // One login, one logout and one close, even though the request failed: the session is ended on
    // this failing path too.
    EXPECT_EQ(mock_->calls("C_Login"), 1);
    EXPECT_EQ(mock_->calls("C_Logout"), 1);
    EXPECT_EQ(mock_->calls("C_CloseSession"), 1);
    // SHA-256 DigestInfo: 19 + 32 bytes.
    EXPECT_EQ(mock_->lastSignData().size(), 51u);
    // One report for the one request.
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(std::get<0>(reports()[0]), 1);
    EXPECT_EQ(std::get<1>(reports()[0]), 0);
}

TEST_F(SignWithMock, WrongPinReportsThePinStatusWhenTheTokenKnowsIt)
{
    struct Case {
        std::string tokenFlags;
        std::string expected;
    };
    // In PKCS #11, 0x20000 is CKF_USER_PIN_FINAL_TRY and 0x10000 is CKF_USER_PIN_COUNT_LOW. They
    // add the pinStatus final_try or count_low and a longer message. No flag gives the bare
    // message.
    const Case cases[] = {
        {"", R"({"code":"pin_incorrect","message":"Hatalı PIN."})"},
        {"tokenflags=0x20000",
         R"({"code":"pin_incorrect","message":"Hatalı PIN. Son deneme hakkınız kaldı: bir kez daha yanlış girilirse kartınız kilitlenir.","pinStatus":"final_try"})"},
        {"tokenflags=0x10000",
         R"({"code":"pin_incorrect","message":"Hatalı PIN. Deneme hakkınız azaldı; kartınızın kilitlenmemesi için PIN'inizi dikkatle girin.","pinStatus":"count_low"})"},
    };
    load();
    for (const auto& c : cases) {
        // Each case scripts the token anew, then sends the wrong PIN 9999.
        rescript(c.tokenFlags);
        const auto rec = sign(body("QQ==", "9999"));
        EXPECT_EQ(rec.status(), 401);
        EXPECT_EQ(rec.body(), c.expected + "\n");
        EXPECT_EQ(mock_->openSessions(), 0);
    }
    // A wrong PIN stops every request before C_Sign, and each of the three still adds a report.
    EXPECT_EQ(mock_->calls("C_Sign"), 0);
    ASSERT_EQ(reports().size(), 3u);
    EXPECT_EQ(std::get<1>(reports()[0]), 0);

    // A key that wants the PIN again before its use: the card's refusal then is the same answer.
    rescript("alwaysauth=1 tokenflags=0x10000", "fail C_Login 0xA0 nth=2\n");
    // Counts start again here, so the C_Sign check below covers this request only.
    mock_->resetCounts();
    const auto context = sign(body("QQ==", "1234"));
    EXPECT_EQ(context.status(), 401);
    EXPECT_EQ(context.body(), cases[2].expected + "\n");
    EXPECT_EQ(mock_->calls("C_Sign"), 0);
    EXPECT_EQ(mock_->openSessions(), 0);
}

TEST_F(SignWithMock, ContentAndExistingFileAreCheckedBeforeAnyCardCall)
{
    load();
    // Bad content answers 500 invalid_content, and an undecodable existing file answers 400.
    // Neither request opens a card session.
    auto rec = sign(body("not base64!"));
    EXPECT_EQ(rec.status(), 500);
    EXPECT_EQ(rec.body(), "{\"code\":\"invalid_content\",\"message\":\"İçerik base64 değil.\"}\n");

    rec = sign(body("QQ==", "1234", R"(,"existingSgnBase64":"%%%")"));
    EXPECT_EQ(rec.status(), 400);
    EXPECT_EQ(rec.body(), "{\"code\":\"invalid_existing_sgn\",\"message\":\"Mevcut imza dosyası çözümlenemedi.\"}\n");
    EXPECT_EQ(mock_->calls("C_OpenSession"), 0);

    // Base64, but not a signature file: the builder's own code.
    rec = sign(body("QQ==", "1234", R"(,"existingSgnBase64":"QUJDRA==")"));
    EXPECT_EQ(rec.status(), 400);
    EXPECT_NE(rec.body().find("invalid_existing_sgn"), std::string::npos);

    EXPECT_EQ(mock_->calls("C_OpenSession"), 1) << "only the last request reaches the card";
    // Every call of Sign is counted, failed or not; a request refused before it is not.
    (void)sign("{}");
    EXPECT_EQ(reports().size(), 3u);
}

TEST_F(SignWithMock, CardFailuresMapToTheirStatuses)
{
    struct Case {
        std::string slotOptions;
        std::string extra;
        std::string request;
        int status;
        std::string code;
    };
    // Slot options shape the mock: a slot 7 that does not exist, no token present, an empty
    // certificate, no private key. extra fails one function with 0x5, which is CKR_GENERAL_ERROR
    // in PKCS #11.
    const Case cases[] = {
        {"", "", body("QQ==", "1234", R"(,"slotId":7)"), 404, "no_token"},
        {"present=0", "", body("QQ=="), 404, "no_token"},
        {"cert=", "", body("QQ=="), 404, "no_certificate"},
        {"key=none", "", body("QQ=="), 500, "no_private_key"},
        {"", "fail C_Sign 0x5", body("QQ=="), 500, "sign_failed"},
        {"", "fail C_SignInit 0x5", body("QQ=="), 500, "sign_init_failed"},
        {"", "fail C_OpenSession 0x5", body("QQ=="), 500, "session_open_failed"},
    };
    load();
    for (const auto& c : cases) {
        rescript(c.slotOptions, c.extra);
        const auto rec = sign(c.request);
        EXPECT_EQ(rec.status(), c.status) << c.code << ": " << rec.body();
        EXPECT_NE(rec.body().find("\"code\":\"" + c.code + "\""), std::string::npos) << rec.body();
        // Whatever fails, no session is left open.
        EXPECT_EQ(mock_->openSessions(), 0) << c.code;
    }
}

} // namespace
} // namespace tarvikvx
