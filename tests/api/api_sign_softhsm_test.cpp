// Signing through the card routes with a real PKCS #11 token (SoftHSM2); every signature file is
// checked by `openssl cms -verify` as an independent verifier.

#include <gtest/gtest.h>

#include <fstream>

#include <openssl/sha.h>
#include <openssl/x509.h>

#include "api/api_sign.hpp"
#include "api/api_sign_batch.hpp"
#include "api_card_fixture.hpp"
#include "platform/codec/base64.hpp"
#include "support/softhsm.hpp"
#include "support/text_search.hpp"

namespace tarvikvx {
namespace {

using testsupport::jsonStringField;

using apitest::call;
using platform::codec::base64Decode;
using platform::codec::base64Encode;
namespace fs = std::filesystem;

// SetUp skips the test when SoftHSM2 is missing. Otherwise it makes two tokens, A (PIN 1234) and B
// (PIN 5678), with certificates from one test root, loads the module into the aggregator, and
// writes the root as PEM for openssl to trust.
class SoftHsmSignTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (testsupport::softHsmSystemModule().empty())
            GTEST_SKIP() << "SoftHSM2 is not installed";
        hsm_ = std::make_unique<testsupport::SoftHsm>(dir_.path());
        ca_ = std::make_unique<testsupport::TestCA>(testsupport::TestCA::create("SoftHSM Test Root"));
        a_ = hsm_->addToken("KART A", "1234", *ca_, "A KULLANICI");
        b_ = hsm_->addToken("KART B", "5678", *ca_, "B KULLANICI");
        // The library is loaded from the module path that SoftHsm reports, and the test stops here
        // if loading fails.
        auto lib = NewPkcs11Library(hsm_->modulePath().string());
        ASSERT_TRUE(lib) << lib.error().text();
        agg_->addBinding(Vendor{"SoftHSM", "custom-0", {}}, *lib);
        caPem_ = dir_.path() / "root.pem";
        std::ofstream(caPem_) << ca_->certPem();
    }

    // `openssl cms -verify` of a detached signature file over the content; the number of signers on success.
    int verifiedSigners(std::string_view sgn, std::string_view content) const
    {
        // Returns the number of signers that openssl accepted on success.
        return testsupport::opensslVerifiedSigners(dir_.path(), sgn, content, caPem_);
    }

    // Builds a single-sign body for the token's slot and PIN. existingSgnBase64 is added only when
    // there is an existing file, which makes the request a co-signature.
    std::string signBody(const testsupport::SoftToken& t, const std::string& content, const std::string& existing = "")
    {
        std::string body = R"({"contentXmlBase64":")" + base64Encode(content) + R"(","slotId":)" +
            std::to_string(t.slot) + R"(,"pin":")" + t.pin + "\"";
        if (!existing.empty())
            body += R"(,"existingSgnBase64":")" + base64Encode(existing) + "\"";
        return body + "}";
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::SoftHsm> hsm_;
    std::unique_ptr<testsupport::TestCA> ca_;
    testsupport::SoftToken a_, b_;
    // Created with the fixture, so SetUp can add the SoftHSM binding to it.
    std::shared_ptr<ReaderAggregator> agg_ = std::make_shared<ReaderAggregator>();
    fs::path caPem_;
};

TEST_F(SoftHsmSignTest, SignsCoSignsAndRefusesChangedContent)
{
    const auto h = SignHandler(agg_);
    // The content mixes CRLF, LF and a two-byte UTF-8 character, so any change to the bytes before
    // signing would fail verification.
    const std::string content = "<?xml version=\"1.0\"?>\r\n<kvx>belge \xc3\xa7</kvx>\n";

    const auto first = call(h, "POST", signBody(a_, content));
    ASSERT_EQ(first.status(), 200) << first.body();
    // certificateSerial has to be the first key of the response object.
    EXPECT_EQ(first.body().find("{\"certificateSerial\":\""), 0u) << first.body();
    EXPECT_EQ(jsonStringField(first.body(), "certificateSubject"), "CN=A KULLANICI,C=TR");
    const std::string sgn1 = base64Decode(jsonStringField(first.body(), "sgnBase64")).value();
    EXPECT_EQ(verifiedSigners(sgn1, content), 1);

    // B co-signs over A's file, and openssl must then accept two signers.
    const auto second = call(h, "POST", signBody(b_, content, sgn1));
    ASSERT_EQ(second.status(), 200) << second.body();
    EXPECT_EQ(jsonStringField(second.body(), "certificateSubject"), "CN=B KULLANICI,C=TR");
    const std::string sgn2 = base64Decode(jsonStringField(second.body(), "sgnBase64")).value();
    EXPECT_EQ(verifiedSigners(sgn2, content), 2);

    std::string changed = content;
    // Flipping one bit of byte 10 changes the content, so it no longer matches the existing
    // signatures, which gives a 409 content_mismatch.
    changed[10] ^= 1;
    const auto mismatch = call(h, "POST", signBody(b_, changed, sgn2));
    EXPECT_EQ(mismatch.status(), 409);
    EXPECT_EQ(mismatch.body(),
              "{\"code\":\"content_mismatch\",\"message\":\"Belge içeriği mevcut imzalarla uyuşmuyor. "
              "Belge imzadan sonra değiştirilmiş olabilir.\"}\n");
}

TEST_F(SoftHsmSignTest, ContentWithLineBreaksInItsBase64IsSignedAsItsBytes)
{
    const std::string content(300, 'x');
    std::string wrapped = base64Encode(content);
    // Inserts CRLF after every 76 characters. Each insert adds two characters, so the next break
    // point is 78 further on. The 300 bytes give 400 characters in all.
    for (std::size_t at = 76; at < wrapped.size(); at += 78)
        wrapped.insert(at, "\r\n");
    std::string escaped;
    // The line breaks are written as JSON escapes, so the decoder sees real CR and LF inside the
    // base64 text.
    for (const char c : wrapped)
        escaped += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    const auto rec =
        call(SignHandler(agg_), "POST",
             R"({"contentXmlBase64":")" + escaped + R"(","slotId":)" + std::to_string(a_.slot) + R"(,"pin":"1234"})");
    ASSERT_EQ(rec.status(), 200) << rec.body();
    EXPECT_EQ(verifiedSigners(base64Decode(jsonStringField(rec.body(), "sgnBase64")).value(), content), 1);
}

TEST_F(SoftHsmSignTest, BatchSignsGoodItemsAndReportsEachBadOneInPlace)
{
    const std::string doc1 = "<kvx>1</kvx>", doc2 = "<kvx>2</kvx>";
    const auto single = call(SignHandler(agg_), "POST", signBody(a_, doc1));
    ASSERT_EQ(single.status(), 200);
    // A's base64 signature over doc1 is reused as the existing file for both "mismatch" and
    // "cosign".
    const std::string sgn = jsonStringField(single.body(), "sgnBase64");

    const std::size_t limit = 32u << 20;
    const std::string exact(limit, 'A'); // valid base64 of 24 MiB of zero bytes
    const std::string over(limit + 1, 'A');
    // slotId comes after items, which checks that the decoder accepts slotId after the items list
    // in a batch.
    const std::string body = R"({"pin":"5678","items":[)"
                             R"({"id":"new","contentXmlBase64":")" +
        base64Encode(doc2) +
        R"("},)"
        R"({"id":"bad64","contentXmlBase64":"%%%%"},)"
        R"({"id":"badsgn","contentXmlBase64":"QQ==","existingSgnBase64":"QUJD"},)"
        R"({"id":"mismatch","contentXmlBase64":")" +
        base64Encode(doc2) + R"(","existingSgnBase64":")" + sgn +
        R"("},)"
        R"({"id":"cosign","contentXmlBase64":")" +
        base64Encode(doc1) + R"(","existingSgnBase64":")" + sgn +
        R"("},)"
        R"({"id":"exact","contentXmlBase64":")" +
        exact +
        R"("},)"
        R"({"id":"over","contentXmlBase64":")" +
        over + R"("}],"slotId":)" + std::to_string(b_.slot) + "}";
    const auto rec = call(SignBatchHandler(agg_), "POST", body, "/api/sign-batch");
    ASSERT_EQ(rec.status(), 200);
    const std::string& b = rec.body();

    // Finds where each item's object starts. This scopes each field lookup to one item and also
    // lets the test check result order.
    const auto at = [&](const std::string& id) { return b.find("{\"id\":\"" + id + "\""); };
    EXPECT_EQ(verifiedSigners(base64Decode(jsonStringField(b, "sgnBase64", at("new"))).value(), doc2), 1);
    EXPECT_NE(b.find(R"({"id":"bad64","error":"İçerik base64 değil."})"), std::string::npos) << b.substr(0, 2000);
    EXPECT_NE(b.find(R"({"id":"badsgn","error":"Mevcut imza dosyası çözümlenemedi."})"), std::string::npos);
    EXPECT_NE(
        b.find(
            R"({"id":"mismatch","error":"Belge içeriği mevcut imzalarla uyuşmuyor. Belge imzadan sonra değiştirilmiş olabilir."})"),
        std::string::npos);
    // The co-signature over doc1 carries A's earlier signer and B's new one, and it is reported
    // with B's subject.
    EXPECT_EQ(verifiedSigners(base64Decode(jsonStringField(b, "sgnBase64", at("cosign"))).value(), doc1), 2);
    EXPECT_EQ(jsonStringField(b, "certificateSubject", at("cosign")), "CN=B KULLANICI,C=TR");
    // The limit of 'A' characters decodes to limit / 4 × 3 = 25165824 zero bytes.
    EXPECT_EQ(verifiedSigners(base64Decode(jsonStringField(b, "sgnBase64", at("exact"))).value(),
                              std::string(limit / 4 * 3, '\0')),
              1);
    EXPECT_NE(b.find(R"({"id":"over","error":"Bu belge izin verilen en büyük boyutu aşıyor."})"), std::string::npos);
    // Request order.
    EXPECT_LT(at("new"), at("bad64"));
    EXPECT_LT(at("cosign"), at("exact"));
    EXPECT_LT(at("exact"), at("over"));
}

// A card whose certificate carries a longer-than-needed outer length (valid BER, not DER): the file
// embeds the card's bytes and hashes them, and stays usable for the next signer.
TEST_F(SoftHsmSignTest, ACardCertificateIsCarriedByteForByte)
{
    testsupport::CertOptions o;
    o.commonName = "ESKI KART";
    // withLongOuterLength writes the certificate's outer length in a longer form than DER
    // requires.
    const testsupport::SoftToken old = hsm_->addToken("ESKI KART", "2468", *ca_, o, testsupport::withLongOuterLength);
    // 0x84 as the second byte means a long-form length with four length octets.
    ASSERT_EQ(static_cast<unsigned char>(old.certDer[1]), 0x84u);
    unsigned char* reencoded = nullptr;
    // i2d_X509 re-encodes the certificate minimally. Since this differs from the card's bytes, a
    // re-encoded copy in the file would be detectable.
    const int reencodedLength = i2d_X509(old.cert.get(), &reencoded);
    ASSERT_GT(reencodedLength, 0);
    const std::string minimal(reinterpret_cast<char*>(reencoded), static_cast<std::size_t>(reencodedLength));
    // i2d_X509 allocated the buffer because reencoded started as null, so it is freed with
    // OPENSSL_free.
    OPENSSL_free(reencoded);
    ASSERT_NE(minimal, old.certDer);

    const auto sha256 = [](const std::string& bytes) {
        std::string out(32, '\0');
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
               reinterpret_cast<unsigned char*>(out.data()));
        return out;
    };
    // The certificate list holds exactly the card's bytes, and signing-certificate-v2 their hash.
    const auto carriesTheCardBytes = [&](const std::string& sgn) {
        EXPECT_NE(sgn.find(old.certDer), std::string::npos);
        // "\x04\x20" is an OCTET STRING header of length 32, so this finds the SHA-256 of the
        // card's own bytes. The next line makes sure the hash of the minimal encoding is absent.
        EXPECT_NE(sgn.find(std::string("\x04\x20") + sha256(old.certDer)), std::string::npos);
        EXPECT_EQ(sgn.find(std::string("\x04\x20") + sha256(minimal)), std::string::npos);
    };

    const std::string content = "<kvx>eski kart</kvx>";
    const auto h = SignHandler(agg_);
    const auto first = call(h, "POST", signBody(old, content));
    ASSERT_EQ(first.status(), 200) << first.body();
    const std::string sgn1 = base64Decode(jsonStringField(first.body(), "sgnBase64")).value();
    carriesTheCardBytes(sgn1);
    EXPECT_EQ(verifiedSigners(sgn1, content), 1);

    // Another signer co-signs that file, then the old card signs again (its earlier signature goes).
    const auto second = call(h, "POST", signBody(a_, content, sgn1));
    ASSERT_EQ(second.status(), 200) << second.body();
    const std::string sgn2 = base64Decode(jsonStringField(second.body(), "sgnBase64")).value();
    carriesTheCardBytes(sgn2);
    EXPECT_EQ(verifiedSigners(sgn2, content), 2);
    // The old card signs again, so its earlier signature is replaced. The signer count stays at 2
    // and its certificate appears only once.
    const auto third = call(h, "POST", signBody(old, content, sgn2));
    ASSERT_EQ(third.status(), 200) << third.body();
    const std::string sgn3 = base64Decode(jsonStringField(third.body(), "sgnBase64")).value();
    carriesTheCardBytes(sgn3);
    EXPECT_EQ(sgn3.find(old.certDer), sgn3.rfind(old.certDer)) << "the old card's certificate is in the file once";
    EXPECT_EQ(verifiedSigners(sgn3, content), 2);
}

} // namespace
} // namespace tarvikvx
