// The card code against a real PKCS #11 module: SoftHSM2 with tokens made in a temporary folder.

#include <array>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "card/pkcs11_discovery.hpp"
#include "card/reader_aggregator.hpp"
#include "card/sign_document.hpp"
#include "card_fixtures.hpp"
#include "dn/dn.hpp"
#include "platform/codec/base64.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tarvikvx {
namespace {

using cardtest::LogCapture;
using testsupport::SoftHsm;
using testsupport::SoftToken;
using testsupport::TempDir;

// Hashes the raw bytes of the text (UTF-8 as written in the source) into a fixed 32-byte array,
// the digest form that the signer and verifiesWith take.
std::array<unsigned char, 32> sha256(std::string_view data)
{
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// Every OpenSSL step must return 1, and the chain short-circuits, so a failed setup counts as "not
// verified" just like a mismatch. Because the signature digest is set to SHA-256, OpenSSL wraps
// the raw 32-byte digest in a DigestInfo before the PKCS #1 v1.5 comparison.
bool verifiesWith(EVP_PKEY* key, std::span<const unsigned char> digest, std::span<const unsigned char> sig)
{
    platform::crypto::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
        EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// Discovery with nothing but the configured path, so drivers installed on the machine do not count.
DiscoveryFolders emptyFolders(const std::filesystem::path& root)
{
    DiscoveryFolders f;
    f.osKey = std::string(currentOSKey());
    // The vendor table is keyed by the running OS, so the lookup for this machine finds only a
    // folder the test never creates.
    f.vendors.byOS[f.osKey] = {(root / "none").string()};
    f.p11KitModuleFolders = {(root / "none").string()};
    return f;
}

class SoftHsmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // GTEST_SKIP inside SetUpTestSuite skips every test of the suite when no SoftHSM2 module
        // is found.
        if (testsupport::softHsmSystemModule().empty())
            GTEST_SKIP() << "SoftHSM2 is not installed";
    }

    static const testsupport::TestCA& ca()
    {
        // This function-local static is built once on first use and shared by all tests in the
        // process, so every token certificate chains to the same EC P-256 CA.
        static const testsupport::TestCA c =
            testsupport::TestCA::create("SoftHSM Test CA", testsupport::KeyType::ecP256);
        return c;
    }

    // gtest makes a new fixture for each test, so each test gets its own temporary folder for
    // SoftHSM's token storage.
    TempDir dir_;
};

TEST_F(SoftHsmTest, ConfiguredModuleIsLoadedReadAndSigns)
{
    SoftHsm hsm(dir_.path());
    const SoftToken token = hsm.addToken("KART 1", "123456", ca(), "TEST KULLANICI");

    // Captures the log lines that loadDrivers emits, so their exact wording and order can be
    // compared below.
    LogCapture log;
    auto agg = loadDrivers({hsm.modulePath().string()}, {}, emptyFolders(dir_.path()));
    const std::vector<std::string> want{
        "info [pkcs11] 6 vendor taranıyor, 1 sürücü diskte bulundu",
        "debug [pkcs11] Özel: libsofthsm2.so sürücüsü algılandı | path=" + hsm.modulePath().string(),
        "info [pkcs11] Özel: libsofthsm2.so sürücüsü yüklendi | path=" + hsm.modulePath().string(),
        "info [pkcs11] Özel: libsofthsm2.so: 1 kart algılandı",
        "info [pkcs11] Toplam aktif sürücü: 1",
    };
    EXPECT_EQ(log.lines(), want);
    ASSERT_EQ(agg->vendorCount(), 1u);

    auto readers = agg->ListAllReaders();
    ASSERT_TRUE(readers);
    ASSERT_EQ(readers->size(), 1u);
    EXPECT_EQ((*readers)[0].SlotID, token.slot);
    EXPECT_EQ((*readers)[0].Label, "KART 1");
    // The first configured module gets the vendor ID "custom-0" and a name built from its file
    // name; the later slot lookups use this ID.
    EXPECT_EQ((*readers)[0].VendorID, "custom-0");
    EXPECT_EQ((*readers)[0].VendorName, "Özel: libsofthsm2.so");
    EXPECT_EQ(
        [&] {
            // The guard from lock() lives only inside the lambda, so it is released before the
            // unlocked ReadCertificate calls below.
            const auto held = agg->lock();
            return agg->readerCountLocked();
        }(),
        1u);

    // The certificate is public: readable with and without the PIN.
    for (const char* pin : {"", "123456"}) {
        auto info = agg->ReadCertificate(token.slot, pin);
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(info->Subject, "CN=TEST KULLANICI,C=TR");
        EXPECT_EQ(info->SerialNumber, serialNumberText(token.cert.get()));
    }

    const auto digest = sha256("<kvx>içerik</kvx>");
    // This lock stays held for the rest of the test, covering the session opened with the Locked
    // variant, the signing and the Close.
    auto lock = agg->lock();
    auto sess = agg->openSlotSessionLocked(token.slot, token.pin);
    ASSERT_TRUE(sess) << sess.error().text();
    EXPECT_EQ(X509_cmp(sess->cert.x509(), token.cert.get()), 0);
    // The session's signer holds the key that belongs to the token's certificate.
    EXPECT_EQ(EVP_PKEY_eq(sess->signer->Public(), X509_get0_pubkey(token.cert.get())), 1);
    // Sign takes the precomputed digest plus an algorithm name; the 256-byte result matches an
    // RSA-2048 key on the token.
    auto sig = sess->signer->Sign(digest, "SHA-256");
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_TRUE(verifiesWith(X509_get0_pubkey(token.cert.get()), digest, *sig));
    // A different digest must fail, so verifiesWith is shown not to accept everything.
    const auto other = sha256("başka içerik");
    EXPECT_FALSE(verifiesWith(X509_get0_pubkey(token.cert.get()), other, *sig));
    sess->session.Close();
}

TEST_F(SoftHsmTest, WrongPinAndPinlessSigning)
{
    SoftHsm hsm(dir_.path());
    const SoftToken token = hsm.addToken("KART 1", "123456", ca());
    // The module is loaded directly, bypassing discovery, and bound under the vendor ID that the
    // slot calls use.
    auto lib = NewPkcs11Library(hsm.modulePath().string());
    ASSERT_TRUE(lib) << lib.error().text();
    ReaderAggregator agg;
    agg.addBinding(Vendor{"SoftHSM", "custom-0", {}}, *lib);

    auto wrong = agg.ReadCertificate(token.slot, "000000");
    ASSERT_FALSE(wrong);
    const auto* pe = platform::errors::as<Pkcs11Error>(wrong.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Code, CardErrorCode::pinIncorrect);
    // The error text is derived from the PIN status that the token reported with the failure.
    EXPECT_EQ(pe->Message, pinStatusMessage(pe->PinStatus));

    // The private key is private: without login there is none to sign with.
    auto lock = agg.lock();
    // An empty PIN opens a session without login, where the private key object is not visible.
    auto noPin = agg.openSlotSessionLocked(token.slot, "");
    ASSERT_FALSE(noPin);
    EXPECT_EQ(platform::errors::as<Pkcs11Error>(noPin.error())->Code, CardErrorCode::noPrivateKey);
    // And the right PIN still works after the failures.
    auto ok = agg.openSlotSessionLocked(token.slot, token.pin);
    ASSERT_TRUE(ok) << ok.error().text();
}

TEST_F(SoftHsmTest, TwoTokensInOneModule)
{
    SoftHsm hsm(dir_.path());
    const SoftToken a = hsm.addToken("KART A", "1111", ca(), "A KULLANICI");
    const SoftToken b = hsm.addToken("KART B", "2222", ca(), "B KULLANICI");
    // Two tokens in one module sit in distinct slots.
    ASSERT_NE(a.slot, b.slot);
    auto lib = NewPkcs11Library(hsm.modulePath().string());
    ASSERT_TRUE(lib) << lib.error().text();
    ReaderAggregator agg;
    agg.addBinding(Vendor{"SoftHSM", "custom-0", {}}, *lib);

    // SoftHSM's blank slot is no reader.
    auto readers = agg.ListAllReaders();
    ASSERT_TRUE(readers);
    EXPECT_EQ(readers->size(), 2u);
    for (const SoftToken* t : {&a, &b}) {
        auto info = agg.ReadCertificate(t->slot, t->pin);
        ASSERT_TRUE(info) << info.error().text();
        // The expected subject is formatted from the certificate itself rather than written
        // literally.
        EXPECT_EQ(info->Subject, distinguishedNameText(X509_get_subject_name(t->cert.get())));
    }
    // The watcher's view: every slot, including SoftHSM's free one, keyed by the large slot IDs.
    auto scan = agg.scanSlots({});
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->at(SlotKey{"custom-0", a.slot}).label, "KART A");
    EXPECT_TRUE(scan->at(SlotKey{"custom-0", b.slot}).hasToken);
    // Unlike the other reads, this returns a struct with an optional error next to the
    // certificate, not a Result.
    auto cert = agg.readSlotCertificate("custom-0", b.slot);
    ASSERT_FALSE(cert.error.has_value()) << cert.error->text();
    EXPECT_EQ(X509_cmp(cert.cert.get(), b.cert.get()), 0);
}

// A card with an authentication pair and a non-repudiation signing pair: whatever order the module
// lists them in, the non-repudiation certificate answers and signs, with the key of its own CKA_ID.
// With no such certificate the first one signs, again with its own key. The non-repudiation
// certificate goes to the key that the module lists second, so "the first private key" is wrong.
TEST_F(SoftHsmTest, TheSigningCertificateIsChosenAndSignsWithItsOwnKey)
{
    struct Case {
        const char* name;
        bool withNonRepudiation;
    };
    // Each case builds its own temporary folder and SoftHSM, so no token or object carries over
    // between cases.
    for (const Case c : {Case{"non-repudiation pair listed second", true}, Case{"no non-repudiation", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SoftHsm hsm(dir.path());
        const SoftToken token = hsm.addEmptyToken("IKI ANAHTAR", "123456");
        auto lib = NewPkcs11Library(hsm.modulePath().string());
        ASSERT_TRUE(lib) << lib.error().text();
        ReaderAggregator agg;
        agg.addBinding(Vendor{"SoftHSM", "custom-0", {}}, *lib);

        const testsupport::TokenKeyPair first = hsm.addKeyPair(token, "kimlik");
        const testsupport::TokenKeyPair second = hsm.addKeyPair(token, "imza");
        // Asks the module for the order in which it lists the private keys, by CKA_ID.
        const auto keyOrder = hsm.objectIDs(token, CKO_PRIVATE_KEY);
        ASSERT_EQ(keyOrder.size(), 2u);
        // Maps the listed order back to the pairs, so the test does not depend on the order
        // SoftHSM happens to use.
        const testsupport::TokenKeyPair& listedFirst = keyOrder[0] == first.keyID ? first : second;
        const testsupport::TokenKeyPair& listedSecond = keyOrder[0] == first.keyID ? second : first;

        testsupport::CertOptions auth;
        auth.commonName = "KIMLIK DOGRULAMA";
        auth.nonRepudiation = false;
        // The signing options copy the authentication options and differ only in the common name
        // and, per case, the non-repudiation flag.
        testsupport::CertOptions sign = auth;
        sign.commonName = "NITELIKLI IMZA";
        sign.nonRepudiation = c.withNonRepudiation;
        const auto authCert = ca().issueFor(listedFirst.publicKey.get(), auth);
        const auto signCert = ca().issueFor(listedSecond.publicKey.get(), sign);
        // The certificates are made in the other order than the keys are listed.
        hsm.addCertificate(token, listedSecond.keyID, signCert.cert.get(), "imza");
        hsm.addCertificate(token, listedFirst.keyID, authCert.cert.get(), "kimlik");
        const auto certOrder = hsm.objectIDs(token, CKO_CERTIFICATE);
        ASSERT_EQ(certOrder.size(), 2u);
        X509* expected = signCert.cert.get();
        // Without non-repudiation, the certificate the module lists first is expected. For
        // example, if certOrder[0] is listedFirst's ID, the authentication certificate is
        // expected.
        if (!c.withNonRepudiation)
            expected = certOrder[0] == listedFirst.keyID ? authCert.cert.get() : signCert.cert.get();

        // With an empty PIN, certificate selection happens without login.
        auto info = agg.ReadCertificate(token.slot, "");
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(info->SerialNumber, serialNumberText(expected));
        auto watched = agg.readSlotCertificate("custom-0", token.slot);
        ASSERT_FALSE(watched.error.has_value()) << watched.error->text();
        EXPECT_EQ(X509_cmp(watched.cert.get(), expected), 0);

        const std::string content = "<kvx>iki anahtarlı kart</kvx>";
        // signDocument takes the content in base64 together with the slot and the PIN.
        auto signed_ =
            signDocument(agg, SignRequest{platform::codec::base64Encode(content), token.slot, token.pin, {}});
        ASSERT_TRUE(signed_) << signed_.error().text();
        EXPECT_EQ(signed_->CertificateSerial, serialNumberText(expected));
        const auto caPem = dir.path() / "ca.pem";
        std::ofstream(caPem) << ca().certPem();
        const std::string sgn(signed_->SgnBytes.begin(), signed_->SgnBytes.end());
        // The openssl tool must verify exactly one signer of the detached output against the CA,
        // over the original content.
        EXPECT_EQ(testsupport::opensslVerifiedSigners(dir.path(), sgn, content, caPem), 1);
    }
}

} // namespace
} // namespace tarvikvx
