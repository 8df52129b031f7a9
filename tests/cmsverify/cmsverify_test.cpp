/*
 * Checks how CMS SignedData files are read and how each signer in them is judged, both through the
 * fixture's inspect helper and by calling ParseCmsSigners directly. Files come from three makers:
 * the fixture's in-process builder, the openssl command line and the project's own CAdES signer,
 * so the reader is tested against more than one encoder. Each test builds a throwaway CA
 * hierarchy, signs kContent and inspects the result with trust pools that hold chosen roots and
 * intermediates. A fault in one signer shows as Valid false with an InvalidReason, while an
 * unreadable file or a failing pool makes the whole call return an error.
 */
#include <cstdio>
#include <fstream>
#include <functional>

#include <openssl/bn.h>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "cades/certificate.hpp"
#include "cades/sign.hpp"
#include "cades/software_signer.hpp"
#include "cms_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx::cmsverify {
namespace {

using namespace std::chrono_literals;
using testing::breakMessageDigest;
using testing::buildCms;
using testing::bytes;
using testing::inspect;
using testing::opensslSign;
using testing::poolsOf;
using testing::SignerSetup;
using testsupport::CertOptions;
using testsupport::Issued;
using testsupport::KeyType;
using testsupport::TestCA;
using Clock = std::chrono::system_clock;

// The text is not ASCII, so the bytes that are signed and checked are UTF-8. Every test signs this
// same text.
constexpr std::string_view kContent = "<kvx><belge>Merhaba dünya</belge></kvx>\n";

std::string changedContent()
{
    std::string c(kContent);
    // Flips bit 0x20 of byte 5, the second '<', so the copy keeps its length and differs from
    // kContent in exactly one byte.
    c[5] ^= 0x20;
    return c;
}

// Issues an end-entity certificate from ca with the test CA's other defaults. Tests that compare
// Subject rely on the common name given here.
Issued leafOf(const TestCA& ca, KeyType type, std::string cn = "TEST KULLANICI")
{
    CertOptions o;
    o.commonName = std::move(cn);
    o.keyType = type;
    return ca.issue(o);
}

// Signs with the project's own CAdES code. The clock callback returns at, which fixes the signing
// time written into the file. A failure is reported as a non-fatal expectation and yields an empty
// string, which then fails to parse.
std::string cadesSign(std::string_view content, const Issued& leaf, Clock::time_point at = Clock::now())
{
    auto cert = cades::Certificate::fromX509(leaf.cert.get());
    EXPECT_TRUE(cert.has_value());
    // Adds a reference to the leaf's key before wrapping it, so the signer's owning pointer and
    // leaf.key each hold their own reference.
    EVP_PKEY_up_ref(leaf.key.get());
    auto signer = cades::SoftwareSigner::create(platform::crypto::EvpPkeyPtr(leaf.key.get()));
    EXPECT_TRUE(signer.has_value());
    auto der = cades::SignCMS(bytes(content), *cert, *signer, [at] { return at; });
    // The text after << is only built when the check fails, so der.error() is not read on success.
    EXPECT_TRUE(der.has_value()) << der.error().text();
    return der ? std::string(der->begin(), der->end()) : std::string();
}

// A certificate changed after issue and signed again by the CA, for fields the test CA does not set.
void resign(const Issued& cert, const TestCA& ca, const std::function<void(X509*)>& change)
{
    change(cert.cert.get());
    // Re-signing with the CA's key after the change keeps the issuer signature valid, so only the
    // changed field can affect the result. An ASSERT here returns from this helper only, not from
    // the calling test.
    ASSERT_GT(X509_sign(cert.cert.get(), ca.key(), EVP_sha256()), 0);
}

// ---- one signer, made by several independent tools -------------------------------------------

struct MakerCase {
    // Used both as the generated test name and by PrintTo.
    const char* name;
    KeyType key;
    // Receives the leaf and its issuing sub-CA. Only the chain-in-file case uses the sub-CA.
    std::function<std::string(const Issued& leaf, const TestCA& sub)> sign;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const MakerCase& c, std::ostream* os) { *os << c.name; }

class SignatureMakers : public ::testing::TestWithParam<MakerCase> {};

// For each maker the file must be valid, with the right names, over kContent, and invalid once one
// byte of the content changes.
TEST_P(SignatureMakers, ValidOverItsContentInvalidAfterOneByteChanges)
{
    // Leaf under a sub-CA: the chain runs through the intermediate pool to the root.
    const TestCA root = TestCA::create("Tarvi Test Kök", KeyType::ecP256);
    CertOptions subOptions;
    subOptions.commonName = "Tarvi Test NES";
    subOptions.isCA = true;
    subOptions.keyType = KeyType::ecP256;
    const TestCA sub = root.intermediate(subOptions);
    const Issued leaf = leafOf(sub, GetParam().key);
    const std::string der = GetParam().sign(leaf, sub);
    // The root is the only anchor and the sub-CA sits in the intermediate pool, so validity needs
    // the full chain from leaf to sub-CA to root.
    const Options options = poolsOf({root.cert()}, {sub.cert()});

    const auto good = inspect(der, kContent, options);
    ASSERT_EQ(good.size(), 1u);
    EXPECT_TRUE(good[0].Valid) << good[0].InvalidReason;
    EXPECT_EQ(good[0].Subject, "TEST KULLANICI");
    // IssuerCommonName names the leaf's direct issuer, so it is the sub-CA and not the root.
    EXPECT_EQ(good[0].IssuerCommonName, "Tarvi Test NES");

    // Same file and same pools, but with the one-byte-changed content, so the signature must no
    // longer match.
    const auto bad = inspect(der, changedContent(), options);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_FALSE(bad[0].Valid);
}

// Covers openssl with and without signed attributes, SHA-1, SHA-384 and SHA-512 digests, ECDSA
// keys and an embedded sub-CA certificate. It then covers the project's CAdES signer with RSA,
// P-256 and Ed25519 keys. The last lambda turns each case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Inspect, SignatureMakers,
    ::testing::Values(
        MakerCase{"OpensslRsaSignedAttributes", KeyType::rsa2048,
                  [](const Issued& leaf, const TestCA&) { return opensslSign(kContent, leaf, {"-md", "sha256"}); }},
        MakerCase{"OpensslRsaNoAttributes", KeyType::rsa2048,
                  [](const Issued& leaf, const TestCA&) {
                      // With -noattr the signature covers the content digest directly, with no
                      // messageDigest or signing-time attribute.
                      return opensslSign(kContent, leaf, {"-md", "sha256", "-noattr"});
                  }},
        MakerCase{"OpensslRsaSha1Digest", KeyType::rsa2048,
                  [](const Issued& leaf, const TestCA&) { return opensslSign(kContent, leaf, {"-md", "sha1"}); }},
        MakerCase{"OpensslEcdsaP256", KeyType::ecP256,
                  [](const Issued& leaf, const TestCA&) { return opensslSign(kContent, leaf, {"-md", "sha256"}); }},
        MakerCase{"OpensslEcdsaP256Sha384", KeyType::ecP256,
                  [](const Issued& leaf, const TestCA&) { return opensslSign(kContent, leaf, {"-md", "sha384"}); }},
        MakerCase{"OpensslRsaWithChainInFile", KeyType::rsa2048,
                  [](const Issued& leaf, const TestCA& sub) {
                      // The sub-CA certificate is also written into the file, and the intermediate
                      // pool still holds it as well.
                      return opensslSign(kContent, leaf, {"-md", "sha512"}, {sub.cert()});
                  }},
        MakerCase{"CadesRsa", KeyType::rsa2048,
                  [](const Issued& leaf, const TestCA&) { return cadesSign(kContent, leaf); }},
        MakerCase{"CadesEcdsaP256", KeyType::ecP256,
                  [](const Issued& leaf, const TestCA&) { return cadesSign(kContent, leaf); }},
        MakerCase{"CadesEd25519", KeyType::ed25519,
                  [](const Issued& leaf, const TestCA&) { return cadesSign(kContent, leaf); }}),
    [](const ::testing::TestParamInfo<MakerCase>& info) { return std::string(info.param.name); });

// AppendSignerCMS adds a second SignerInfo to an existing file. Both signers must verify and keep
// their order: the first signer, then the appended one.
TEST(Inspect, CoSignedFileByOwnCadesHasBothSignersValid)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    const Issued a = leafOf(root, KeyType::ecP256, "BIRINCI");
    const Issued b = leafOf(root, KeyType::rsa2048, "IKINCI");
    const std::string first = cadesSign(kContent, a);
    auto certB = cades::Certificate::fromX509(b.cert.get());
    EVP_PKEY_up_ref(b.key.get());
    auto signerB = cades::SoftwareSigner::create(platform::crypto::EvpPkeyPtr(b.key.get()));
    ASSERT_TRUE(certB && signerB);
    // Passes the existing file together with the content it signs.
    auto both = cades::AppendSignerCMS(bytes(first), bytes(kContent), *certB, *signerB);
    ASSERT_TRUE(both) << both.error().text();

    const auto signers = inspect(std::string(both->begin(), both->end()), kContent, poolsOf({root.cert()}));
    ASSERT_EQ(signers.size(), 2u);
    EXPECT_EQ(signers[0].Subject, "BIRINCI");
    EXPECT_EQ(signers[1].Subject, "IKINCI");
    EXPECT_TRUE(signers[0].Valid && signers[1].Valid) << signers[0].InvalidReason << signers[1].InvalidReason;
}

// ---- time and chain ------------------------------------------------------------------------------

struct TimeCase {
    const char* name;
    std::chrono::hours leafFrom; // relative to now
    std::chrono::hours leafTo;
    std::chrono::hours signedAt;
    // The Valid result expected for the case.
    bool valid;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class SigningTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(SigningTimes, SigningTimeMustLieInTheCertificateValidity)
{
    // The anchor is a sub-CA valid for years back, so only the leaf's own dates decide.
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    CertOptions anchorOptions;
    anchorOptions.commonName = "Tarvi Uzun Ömürlü CA";
    anchorOptions.isCA = true;
    anchorOptions.keyType = KeyType::ecP256;
    // The anchor starts three years back, so it covers every leaf date the cases use, including 30
    // days before now.
    anchorOptions.notBefore = Clock::now() - 24h * 365 * 3;
    const TestCA anchor = root.intermediate(anchorOptions);

    // One now is used for all dates, so the offsets in a case keep their exact order.
    const auto now = Clock::now();
    const TimeCase& tc = GetParam();
    CertOptions o;
    o.commonName = "ZAMAN";
    o.keyType = KeyType::ecP256;
    o.notBefore = now + tc.leafFrom;
    o.notAfter = now + tc.leafTo;
    const Issued leaf = anchor.issue(o);
    // signingTime is set, so the time checked is the signed attribute and not the current time.
    const std::string der = buildCms(kContent, {SignerSetup{&leaf, now + tc.signedAt}});

    // The anchor itself is the only trusted certificate.
    const auto signers = inspect(der, kContent, poolsOf({anchor.cert()}));
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_EQ(signers[0].Valid, tc.valid) << signers[0].InvalidReason;
    if (!tc.valid) {
        // A failure must be blamed on the signing time, not on the chain.
        EXPECT_NE(signers[0].InvalidReason.find("signing time"), std::string::npos) << signers[0].InvalidReason;
    }
    ASSERT_TRUE(signers[0].SigningTime.has_value());
}

// Example: SignedBeforeValidity has a leaf valid from 10 days ago but signed 20 days ago, before
// its start, so it is invalid. ExpiredCertificateSignedWhileValid expired yesterday but was signed
// two days ago, inside its dates, so it is valid.
INSTANTIATE_TEST_SUITE_P(Inspect, SigningTimes,
                         ::testing::Values(TimeCase{"InsideValidity", -24h * 30, 24h * 30, -24h, true},
                                           TimeCase{"ExpiredCertificateSignedWhileValid", -24h * 30, -24h, -24h * 2,
                                                    true},
                                           TimeCase{"SignedBeforeValidity", -24h * 10, 24h * 30, -24h * 20, false},
                                           TimeCase{"SignedAfterExpiry", -24h * 30, -24h * 10, -24h * 5, false}),
                         [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

TEST(Inspect, ExpiredCertificateWithoutSigningTimeIsCheckedNowAndFails)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    CertOptions anchorOptions;
    anchorOptions.commonName = "Tarvi CA";
    anchorOptions.isCA = true;
    anchorOptions.keyType = KeyType::ecP256;
    // The anchor starts a year back, so it covers the leaf's dates from 30 days ago.
    anchorOptions.notBefore = Clock::now() - 24h * 365;
    const TestCA anchor = root.intermediate(anchorOptions);
    CertOptions o;
    o.commonName = "ESKI";
    o.keyType = KeyType::ecP256;
    o.notBefore = Clock::now() - 24h * 30;
    o.notAfter = Clock::now() - 24h;
    const Issued leaf = anchor.issue(o);
    // noAttributes is true, so there are no signed attributes and hence no signing time. The leaf,
    // which expired yesterday, is therefore checked at the current time and fails.
    const std::string der = buildCms(kContent, {SignerSetup{&leaf, std::nullopt, EVP_sha256(), true}});
    const auto signers = inspect(der, kContent, poolsOf({anchor.cert()}));
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_FALSE(signers[0].Valid);
    EXPECT_FALSE(signers[0].SigningTime.has_value());
}

TEST(Inspect, Sha1SignedIntermediateIsRefusedButASha1AnchorIsNot)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    CertOptions subOptions;
    subOptions.commonName = "SHA1 Ara CA";
    subOptions.isCA = true;
    subOptions.keyType = KeyType::ecP256;
    // The root signs the sub-CA's own certificate with SHA-1.
    subOptions.signatureDigest = EVP_sha1();
    const TestCA sub = root.intermediate(subOptions);
    const Issued leaf = leafOf(sub, KeyType::ecP256);
    // The sub-CA certificate is embedded as an extra certificate, so the chain to the root can be
    // built from the file.
    const std::string der = buildCms(kContent, {SignerSetup{&leaf}}, {sub.cert()});

    // With the root as anchor, the SHA-1 signature on the sub-CA is part of the chain, and the
    // reason must name SHA1.
    const auto viaRoot = inspect(der, kContent, poolsOf({root.cert()}));
    ASSERT_EQ(viaRoot.size(), 1u);
    EXPECT_FALSE(viaRoot[0].Valid);
    EXPECT_NE(viaRoot[0].InvalidReason.find("SHA1"), std::string::npos) << viaRoot[0].InvalidReason;

    // The same sub-CA trusted directly: its own SHA-1 signature is not part of the chain.
    const auto viaSub = inspect(der, kContent, poolsOf({sub.cert()}));
    ASSERT_EQ(viaSub.size(), 1u);
    EXPECT_TRUE(viaSub[0].Valid) << viaSub[0].InvalidReason;
}

TEST(Inspect, UnknownRootOrMissingIntermediateIsInvalid)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    const TestCA other = TestCA::create("Yabancı Kök", KeyType::ecP256);
    CertOptions subOptions;
    subOptions.commonName = "Ara CA";
    subOptions.isCA = true;
    subOptions.keyType = KeyType::ecP256;
    const TestCA sub = root.intermediate(subOptions);
    const Issued leaf = leafOf(sub, KeyType::ecP256);
    const std::string der = buildCms(kContent, {SignerSetup{&leaf}});

    // Wrong root: the sub-CA chains to an anchor that is not in the pool.
    EXPECT_FALSE(inspect(der, kContent, poolsOf({other.cert()}, {sub.cert()})).at(0).Valid);
    // Right root, but the file holds only the leaf certificate and the pool has no intermediate,
    // so there is no path to the root.
    EXPECT_FALSE(inspect(der, kContent, poolsOf({root.cert()})).at(0).Valid);
    EXPECT_TRUE(inspect(der, kContent, poolsOf({root.cert()}, {sub.cert()})).at(0).Valid);
}

// ---- several signers ------------------------------------------------------------------------------

TEST(Inspect, OneBadDigestAmongThreeSignersOnlyInvalidatesThatSigner)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    const Issued a = leafOf(root, KeyType::rsa2048, "A");
    const Issued b = leafOf(root, KeyType::ecP256, "B");
    const Issued c = leafOf(root, KeyType::rsa2048, "C");
    // All three signers use SHA-256, so the same content digest occurs once per SignerInfo, in
    // order. Occurrence 1 is therefore B's.
    const std::string der =
        breakMessageDigest(buildCms(kContent, {SignerSetup{&a}, SignerSetup{&b}, SignerSetup{&c}}), kContent, 1);

    const auto signers = inspect(der, kContent, poolsOf({root.cert()}));
    ASSERT_EQ(signers.size(), 3u);
    EXPECT_TRUE(signers[0].Valid) << signers[0].InvalidReason;
    EXPECT_FALSE(signers[1].Valid);
    // The reason must name messageDigest, so the failure is the digest mismatch and not the
    // signature or the chain.
    EXPECT_NE(signers[1].InvalidReason.find("messageDigest"), std::string::npos) << signers[1].InvalidReason;
    EXPECT_TRUE(signers[2].Valid) << signers[2].InvalidReason;
}

TEST(Inspect, SignerWhoseCertificateIsNotInTheFileIsInvalid)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    const Issued a = leafOf(root, KeyType::ecP256, "A");
    const Issued b = leafOf(root, KeyType::ecP256, "B");
    // openssl -nocerts leaves the signer's certificate out; B's certificate in the file has another serial.
    const std::string der = opensslSign(kContent, a, {"-md", "sha256", "-nocerts"}, {b.cert.get()});
    const auto signers = inspect(der, kContent, poolsOf({root.cert()}));
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_FALSE(signers[0].Valid);
    // Shown with the file's first certificate, since none carries the signer's serial.
    EXPECT_EQ(signers[0].Subject, "B");
}

// ---- the file as a whole ----------------------------------------------------------------------

TEST(Inspect, BerWithIndefiniteLengthsIsRead)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    const Issued leaf = leafOf(root, KeyType::rsa2048);
    const std::string ber = opensslSign(kContent, leaf, {"-md", "sha256", "-stream", "-nodetach"});
    ASSERT_GE(ber.size(), 2u);
    // After the outer SEQUENCE tag, a length byte of 0x80 marks indefinite length.
    ASSERT_EQ(static_cast<unsigned char>(ber[1]), 0x80) << "not indefinite-length BER";
    const auto signers = inspect(ber, kContent, poolsOf({root.cert()}));
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_TRUE(signers[0].Valid) << signers[0].InvalidReason;
    // Attached content does not replace the supplied content.
    EXPECT_FALSE(inspect(ber, changedContent(), poolsOf({root.cert()})).at(0).Valid);
}

// Each case fails as a whole, with an error whose text begins with the parse prefix, rather than
// returning a list of invalid signers.
TEST(Inspect, UnreadableFilesFailAsAWhole)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    const Issued leaf = leafOf(root, KeyType::ecP256);
    const std::string good = buildCms(kContent, {SignerSetup{&leaf}});
    // Streamed, detached output, so a stray byte after BER is tested as well as after DER.
    const std::string ber = opensslSign(kContent, leaf, {"-md", "sha256", "-stream"});

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"stray byte after DER", good + std::string(1, '\0')},
        {"stray byte after BER", ber + "x"},
        {"truncated", good.substr(0, good.size() - 1)},
        {"not CMS", "-----BEGIN PKCS7-----"},
        {"certificate instead of CMS", leaf.certDer()},
    };
    for (const auto& [name, der] : cases) {
        auto r = ParseCmsSigners(bytes(der), bytes(kContent), poolsOf({root.cert()}));
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_TRUE(r.error().text().starts_with("pkcs7 parse: ")) << name << ": " << r.error().text();
    }
}

// EnvelopedData parses without error and yields an empty signer list rather than a failure.
TEST(Inspect, EnvelopedDataHasNoSigners)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    const Issued recipient = leafOf(root, KeyType::rsa2048);
    testsupport::TempDir dir;
    const std::string certPath = (dir.path() / "r.pem").string();
    const std::string inPath = (dir.path() / "in").string();
    const std::string outPath = (dir.path() / "out.der").string();
    {
        std::ofstream(certPath) << recipient.certPem();
        std::ofstream(inPath) << kContent;
    }
    // Paths are quoted for the shell, and openssl's error output is discarded.
    const std::string cmd = "openssl cms -encrypt -binary -aes256 -in '" + inPath + "' -outform DER -out '" + outPath +
        "' '" + certPath + "' 2>/dev/null";
    // std::system returns 0 only when the command ran and exited with status 0.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string der = testsupport::readText(outPath);

    auto r = ParseCmsSigners(bytes(der), bytes(kContent), poolsOf({root.cert()}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->empty());
}

// An entry in the certificate set tagged as an attribute certificate makes the whole parse fail.
TEST(Inspect, AttributeCertificateInTheFileIsRejected)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    const Issued leaf = leafOf(root, KeyType::ecP256);
    std::string der = buildCms(kContent, {SignerSetup{&leaf}});
    // Retag the embedded certificate (a SEQUENCE, 30 82 ..) as the [2] attribute-certificate choice.
    const std::string cert = leaf.certDer();
    // The embedded certificate's DER appears verbatim in the file, so its first byte is the tag to
    // change.
    const std::size_t at = der.find(cert);
    ASSERT_NE(at, std::string::npos);
    // 0xA2 is a constructed, context-specific [2] tag. The length bytes that follow are left as
    // they were.
    der[at] = static_cast<char>(0xA2);
    auto r = ParseCmsSigners(bytes(der), bytes(kContent), poolsOf({root.cert()}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("pkcs7 parse: ")) << r.error().text();
}

// An error from the intermediate pool callback aborts the whole parse, and its text comes back
// prefixed with "trustroots: ".
TEST(Inspect, TrustPoolFailureFailsTheWholeFile)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    const Issued leaf = leafOf(root, KeyType::ecP256);
    const std::string der = buildCms(kContent, {SignerSetup{&leaf}});
    Options o = poolsOf({root.cert()});
    // Replaces only the intermediate pool source. The roots still come from poolsOf.
    o.IntermediatePoolFunc = [] {
        return platform::Result<trustroots::CertPool>(std::unexpected(platform::Error("no pool")));
    };
    auto r = ParseCmsSigners(bytes(der), bytes(kContent), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "trustroots: no pool");
}

// ---- what is shown of a signer -------------------------------------------------------------------

TEST(Inspect, SignerDetailsComeFromTheCertificate)
{
    const TestCA root = TestCA::create("Tarvi Kök, Deneme", KeyType::ecP256);
    CertOptions o;
    o.commonName = "AYŞE YILMAZ";
    o.serialNumberAttr = "TCKN123456789"; // 13 characters
    o.extraSubject = {{"O", "Tarvi"}};
    o.keyType = KeyType::ecP256;
    const Issued leaf = root.issue(o);
    resign(leaf, root, [](X509* cert) {
        // A qcStatements extension with an empty SEQUENCE: its presence alone marks the certificate.
        static const unsigned char kEmptySeq[] = {0x30, 0x00};
        std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                                    ASN1_OCTET_STRING_free);
        ASN1_OCTET_STRING_set(value.get(), kEmptySeq, sizeof kEmptySeq);
        std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.3", 1),
                                                                      ASN1_OBJECT_free);
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get());
        // X509_add_ext stores a copy, so the local extension is freed straight after.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    });
    const auto signedAt = Clock::now() - 1h;
    const std::string der = buildCms(kContent, {SignerSetup{&leaf, signedAt}});

    const auto s = inspect(der, kContent, poolsOf({root.cert()})).at(0);
    EXPECT_TRUE(s.Valid) << s.InvalidReason;
    EXPECT_EQ(s.Subject, "AYŞE YILMAZ");
    EXPECT_EQ(s.IssuerCommonName, "Tarvi Kök, Deneme");
    // Issuer is the full distinguished name, with the comma inside the common name escaped by a
    // backslash.
    EXPECT_EQ(s.Issuer, "CN=Tarvi Kök\\, Deneme,C=TR");
    // 13 characters keep two at each end: TC, then nine stars, then 89.
    EXPECT_EQ(s.MaskedIdentityNo, "TC*********89");
    // True because of the qcStatements extension added above.
    EXPECT_TRUE(s.Qualified);
    // Two labels, in this order, for the leaf's key usages.
    EXPECT_EQ(s.KeyUsages, (std::vector<std::string>{"Elektronik imza", "İnkar edememezlik"}));
    // SerialNumber is expected in decimal, so the leaf's serial is converted with BN_bn2dec for
    // the comparison.
    char serial[64];
    {
        std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
            ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.cert.get()), nullptr), BN_free);
        char* dec = BN_bn2dec(bn.get());
        std::snprintf(serial, sizeof serial, "%s", dec);
        OPENSSL_free(dec);
    }
    EXPECT_EQ(s.SerialNumber, serial);
    ASSERT_TRUE(s.SigningTime && s.ValidFrom && s.ValidTo);
    // The stored time has whole seconds, so the expected value is floored. An offset of 0 means
    // the time carried no offset from UTC.
    EXPECT_EQ(s.SigningTime->utc, std::chrono::floor<std::chrono::seconds>(signedAt));
    EXPECT_EQ(s.SigningTime->offsetMinutes, 0);
}

TEST(Inspect, ShortIdentityNumberAndNegativeSerial)
{
    const TestCA root = TestCA::create("Tarvi Test Root", KeyType::ecP256);
    CertOptions o;
    o.commonName = "KISA";
    o.keyType = KeyType::ecP256;
    o.serialNumberAttr = "1234";
    // Without nonRepudiation, only one key-usage label remains.
    o.nonRepudiation = false;
    const Issued leaf = root.issue(o);
    resign(leaf, root, [](X509* cert) {
        std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(nullptr, BN_free);
        BIGNUM* raw = nullptr;
        // A negative serial: SerialNumber must keep the minus sign.
        BN_dec2bn(&raw, "-1234567890123");
        bn.reset(raw);
        ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn.get(), nullptr);
        X509_set_serialNumber(cert, serial);
        ASN1_INTEGER_free(serial);
    });
    const std::string der = buildCms(kContent, {SignerSetup{&leaf}});
    const auto s = inspect(der, kContent, poolsOf({root.cert()})).at(0);
    EXPECT_TRUE(s.Valid) << s.InvalidReason;
    EXPECT_EQ(s.SerialNumber, "-1234567890123");
    // Four characters is too short to mask, so the masked number is empty.
    EXPECT_EQ(s.MaskedIdentityNo, "");
    // There is no qcStatements extension, so the signer is not qualified.
    EXPECT_FALSE(s.Qualified);
    EXPECT_EQ(s.KeyUsages, (std::vector<std::string>{"Elektronik imza"}));
}

} // namespace
} // namespace tarvikvx::cmsverify
