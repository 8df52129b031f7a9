// "/api/readers", "/api/vendors" and "/api/certificate".

#include <gtest/gtest.h>

#include "api/api_certificate.hpp"
#include "api/api_readers.hpp"
#include "api_card_fixture.hpp"

namespace tarvikvx {
namespace {

using apitest::call;

TEST(ReadersHandler, WritesTheListOrAPlainErrorAndOnlyAnswersGet)
{
    // The lister ignores the CardLockWait it gets. The entry's six fields appear in the body, in
    // order, as slotId, label, manufacturerId, hasToken, vendorId and vendorName.
    const auto h = ReadersHandler([](const CardLockWait&) -> platform::Result<std::vector<ReaderResponseEntry>> {
        return std::vector<ReaderResponseEntry>{{3, "KART <1>", "ACS", true, "akis", "AKİS"}};
    });
    auto rec = call(h, "GET", "", "/api/readers");
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(),
              "[{\"slotId\":3,\"label\":\"KART \\u003c1\\u003e\",\"manufacturerId\":\"ACS\",\"hasToken\":true,"
              "\"vendorId\":\"akis\",\"vendorName\":\"AKİS\"}]\n");

    // A lister that returns an empty vector must still give an array, "[]", and not null or an
    // empty body.
    const auto empty =
        ReadersHandler([](const CardLockWait&) -> platform::Result<std::vector<ReaderResponseEntry>> { return {}; });
    EXPECT_EQ(call(empty, "GET", "", "/api/readers").body(), "[]\n");

    // On a lister failure the error text "boom" never reaches the client. The handler writes its
    // own fixed message as text/plain rather than as a JSON error object.
    const auto failing = ReadersHandler([](const CardLockWait&) -> platform::Result<std::vector<ReaderResponseEntry>> {
        return std::unexpected(platform::Error("boom"));
    });
    rec = call(failing, "GET", "", "/api/readers");
    EXPECT_EQ(rec.status(), 500);
    EXPECT_EQ(rec.body(), "Kart okuyucular listelenemedi.\n");
    EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
}

// A vendor with an empty path has its "path" key left out of the object altogether, while
// "loaded":false is still written.
TEST(VendorsHandler, LeavesOutAnEmptyPathAndWritesAnEmptyListAsArray)
{
    const auto h = VendorsHandler([] {
        return std::vector<VendorInfo>{{"akis", "AKİS", "/usr/lib/libakisp11.so", true},
                                       {"etoken", "SafeNet eToken", "", false}};
    });
    EXPECT_EQ(call(h, "GET", "", "/api/vendors").body(),
              "[{\"id\":\"akis\",\"name\":\"AKİS\",\"path\":\"/usr/lib/libakisp11.so\",\"loaded\":true},"
              "{\"id\":\"etoken\",\"name\":\"SafeNet eToken\",\"loaded\":false}]\n");
    // As with readers, an empty vendor list is written as "[]".
    EXPECT_EQ(call(VendorsHandler([] { return std::vector<VendorInfo>{}; }), "GET", "", "/api/vendors").body(), "[]\n");
}

TEST(CertificateHandler, DecodesTheRequestAndMapsErrors)
{
    // Sentinels 99 and "unset" show whether the reader callback ran and what slot and PIN it was
    // given.
    CK_SLOT_ID seenSlot = 99;
    std::string seenPin = "unset";
    // The callback captures answer by reference, so each later assignment changes what the handler
    // sees. The serial stays a string, so a sign such as "-12" passes through unchanged.
    platform::Result<CertificateInfo> answer =
        CertificateInfo{5, "CN=A", "CN=CA", "-12", "2024-03-01T09:30:00Z", "2026-03-01T09:30:00Z"};
    const auto h = CertificateHandler([&](CK_SLOT_ID slot, std::string_view pin, const CardLockWait&) {
        seenSlot = slot;
        seenPin = pin;
        return answer;
    });

    // Member names match regardless of case ("SLOTID", "Pin"), and the unknown member "x", with
    // its nested array and object, is skipped.
    auto rec = call(h, "POST", R"({"SLOTID":5,"Pin":"1234","x":[{}]})", "/api/certificate");
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(seenSlot, 5u);
    EXPECT_EQ(seenPin, "1234");
    EXPECT_EQ(rec.body(),
              "{\"slotId\":5,\"subject\":\"CN=A\",\"issuer\":\"CN=CA\",\"serialNumber\":\"-12\","
              "\"validFrom\":\"2024-03-01T09:30:00Z\",\"validTo\":\"2026-03-01T09:30:00Z\"}\n");

    (void)call(h, "POST", "{}", "/api/certificate");
    // An empty object still reaches the card, with slot 0 and an empty PIN as defaults.
    EXPECT_EQ(seenSlot, 0u);
    EXPECT_EQ(seenPin, "");

    seenSlot = 99;
    // These bodies are an empty body, a negative slot, a fractional slot, a top-level array and a
    // PIN that is an object. Each gets the same 400 invalid_request answer.
    for (const std::string bad : {"", "{\"slotId\":-1}", "{\"slotId\":2.5}", "[1]", "{\"pin\":{}}"}) {
        rec = call(h, "POST", bad, "/api/certificate");
        EXPECT_EQ(rec.status(), 400) << bad;
        EXPECT_EQ(rec.body(), "{\"code\":\"invalid_request\",\"message\":\"İstek JSON çözümlenemedi.\"}\n");
    }
    // seenSlot still holding 99 proves the callback never ran for any of the bad bodies.
    EXPECT_EQ(seenSlot, 99u) << "an unreadable body never reaches the card";

    // The pinIncorrect error is wrapped with "context", and it is still found beneath the wrapper.
    // The answer is a 401 carrying the inner message and the third argument as pinStatus; the
    // wrapper text does not appear.
    answer = std::unexpected(
        platform::Error::wrap("context", pkcs11Error(CardErrorCode::pinIncorrect, "Hatalı PIN.", "final_try")));
    rec = call(h, "POST", "{}", "/api/certificate");
    EXPECT_EQ(rec.status(), 401);
    EXPECT_EQ(rec.body(), "{\"code\":\"pin_incorrect\",\"message\":\"Hatalı PIN.\",\"pinStatus\":\"final_try\"}\n");

    // An error with no card error code maps to 500 "unknown" with a fixed message, so the original
    // text is hidden.
    answer = std::unexpected(platform::Error("x509: something odd"));
    rec = call(h, "POST", "{}", "/api/certificate");
    EXPECT_EQ(rec.status(), 500);
    EXPECT_EQ(rec.body(), "{\"code\":\"unknown\",\"message\":\"Sertifika okunamadı.\"}\n");
}

class CertificateWithMock : public apitest::MockCardTest {};

// This run uses the fixture's module loaded with no extra options. The handler is built over the
// fixture's aggregator instead of a lambda.
TEST_F(CertificateWithMock, EmptyPinReadsWithoutLoginAndAWrongPinIsRefused)
{
    load();
    const auto h = CertificateHandler(agg_);
    // With no PIN in the body, the certificate is read without any login, as the zero C_Login
    // count below confirms.
    auto rec = call(h, "POST", R"({"slotId":0})", "/api/certificate");
    ASSERT_EQ(rec.status(), 200) << rec.body();
    EXPECT_NE(rec.body().find("\"subject\":\"SERIALNUMBER=12345678901,CN=TEST KULLANICI,C=TR\""), std::string::npos);
    EXPECT_NE(rec.body().find("\"serialNumber\":\"4242\""), std::string::npos);
    EXPECT_EQ(mock_->calls("C_Login"), 0);

    // A PIN makes the handler log in once. The test expects "0000" to be refused, which gives a
    // 401.
    rec = call(h, "POST", R"({"slotId":0,"pin":"0000"})", "/api/certificate");
    EXPECT_EQ(rec.status(), 401);
    EXPECT_EQ(mock_->calls("C_Login"), 1);

    // A slot with no token gives a 404 no_token error rather than a 500.
    rec = call(h, "POST", R"({"slotId":4})", "/api/certificate");
    EXPECT_EQ(rec.status(), 404);
    EXPECT_EQ(rec.body(), "{\"code\":\"no_token\",\"message\":\"Bu slot için kart okuyucu bulunamadı.\"}\n");

    // The same aggregator lists slot 0 as one reader carrying a token from the akis vendor.
    const auto readers = call(ReadersHandler(agg_), "GET", "", "/api/readers");
    EXPECT_EQ(readers.body(),
              "[{\"slotId\":0,\"label\":\"MOCK\",\"manufacturerId\":\"Mock Readers\",\"hasToken\":true,"
              "\"vendorId\":\"akis\",\"vendorName\":\"AKİS\"}]\n");
}

} // namespace
} // namespace tarvikvx
