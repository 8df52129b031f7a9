/*
 * Tests turning embedded trust data into root and intermediate CertPools. LoadPools checks the
 * deposit's SHA-256, reads root and intermediate certificates from the deposit XML, then adds
 * extra PEM or DER files in name order, keeping duplicates once. Errors name the failing stage and
 * certificate. Helpers build deposits from three test CAs made once per process. Further tests
 * cover strict base64 decoding, LazyPools loading once for concurrent callers, CertPool copies,
 * and which embedded-data test applies to the current build. Checks on the shared trust folder run
 * only when it is present.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include "embedded/trustdata_digest.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "trustroots/folder.hpp"
#include "trustroots/loader.hpp"
#include "trustroots/trustroots.hpp"

namespace tarvikvx::trustroots {
namespace {

using testsupport::KeyType;
using testsupport::TestCA;
using Bytes = std::vector<unsigned char>;
using platform::Result;

// Compared with the embedded digest to pick which of the two EmbeddedPools build tests runs; the
// other one skips.
constexpr std::string_view kEmptyDepositSha256 = "6f900f39ea68cec1273ae3d6fac1d2002ff248aa8393445a8b4ce440b62d93b6";

Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string sha256Hex(const Bytes& b)
{
    unsigned char md[32];
    // Writes the 32-byte SHA-256 digest of b into md.
    EVP_Digest(b.data(), b.size(), md, nullptr, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte becomes two lowercase hex digits, high nibble first; for example, 0xAB gives "ab".
    for (unsigned char c : md) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Base64 of the certificate's DER in lines of 76 characters joined by `lineBreak`.
std::string mValue(X509* cert, std::string_view lineBreak = "\r\n")
{
    const std::string der = testsupport::toDer(cert);
    // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a trailing NUL. A 100-byte DER
    // needs 4×34 + 1 = 137 bytes, and the resize to n drops the NUL.
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    b64.resize(static_cast<std::size_t>(n));
    std::string out;
    // Breaks go only between chunks, never at the end. For example, 136 characters become 76, a
    // break, then 60.
    for (std::size_t i = 0; i < b64.size(); i += 76) {
        if (i > 0)
            out += lineBreak;
        out += b64.substr(i, 76);
    }
    return out;
}

// A deposit in the published layout with the row fields that the loader must ignore.
std::string deposit(const std::vector<std::string>& roots, const std::vector<std::string>& intermediates)
{
    std::string xml =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="no"?><depo><Versiyon>1.1</Versiyon><koksertifikalar>)";
    // Roots are numbered from 1 in mKokSertifikaNo. Intermediate rows carry only mValue.
    int no = 1;
    for (const std::string& r : roots) {
        xml += "<koksertifika><mKokSertifikaNo>" + std::to_string(no++) +
            "</mKokSertifikaNo><mKokEklenmeTarihi>1323172085252</mKokEklenmeTarihi><mValue>" + r +
            "</mValue><mSerialNumber>AQ==</mSerialNumber><mKeyUsageStr>000001100</mKeyUsageStr>"
            "<mSatirImzasi>bm90IGNoZWNrZWQ=</mSatirImzasi></koksertifika>";
    }
    xml += "</koksertifikalar><sertifikalar>";
    for (const std::string& i : intermediates)
        xml += "<sertifika><mValue>" + i + "</mValue></sertifika>";
    xml += "</sertifikalar></depo>";
    return xml;
}

Result<Pools> load(const std::string& xml, std::vector<TrustFile> extraRoots = {},
                   std::vector<TrustFile> extraIntermediates = {})
{
    TrustData data{toBytes(xml), std::move(extraRoots), std::move(extraIntermediates)};
    // The expected digest is computed from the same bytes, so the checksum always passes and each
    // test reaches the parsing stage.
    return LoadPools(data, sha256Hex(data.deposit));
}

struct Certs {
    TestCA rootA = TestCA::create("Kök A", KeyType::ecP256);
    TestCA rootB = TestCA::create("Kök B", KeyType::ecP256);
    TestCA rootC = TestCA::create("Kök C", KeyType::ecP256);
};

const Certs& certs()
{
    // Function-local static, so the three key pairs and certificates are generated once and shared
    // by every test.
    static const Certs c;
    return c;
}

TEST(LoadPools, DepositAndExtraFilesFillThePools)
{
    const Certs& c = certs();
    // The deposit holds root A and intermediate B, whose base64 is broken with bare LF.
    const std::string xml = deposit({mValue(c.rootA.cert())}, {mValue(c.rootB.cert(), "\n")});
    // Extra files are taken in name order, whatever order they arrive in; PEM and DER both work.
    auto pools = load(xml,
                      {{"extra_roots/b.crt", toBytes(c.rootC.certDer())},
                       {"extra_roots/a.crt", toBytes("junk before\n" + c.rootB.certPem())}},
                      {{"extra_intermediates/x.pem", toBytes(c.rootA.certPem())}});
    ASSERT_TRUE(pools) << pools.error().text();
    ASSERT_EQ(pools->roots.size(), 3u);
    // Deposit roots come first, then extras sorted by file name: a.crt (B, PEM after junk text)
    // before b.crt (C, DER).
    EXPECT_EQ(X509_cmp(pools->roots.at(0), c.rootA.cert()), 0);
    EXPECT_EQ(X509_cmp(pools->roots.at(1), c.rootB.cert()), 0);
    EXPECT_EQ(X509_cmp(pools->roots.at(2), c.rootC.cert()), 0);
    // rootB from the deposit and rootA from the extras: a certificate added twice is kept once.
    ASSERT_EQ(pools->intermediates.size(), 2u);
}

TEST(LoadPools, ErrorsNameWhatFailed)
{
    const Certs& c = certs();
    const std::string a = mValue(c.rootA.cert());
    const std::string spaced = mValue(c.rootA.cert(), " ");
    const std::string broken = "MAMCAQE=\r\n"; // a SEQUENCE holding an INTEGER: base64 fine, no certificate

    struct Case {
        const char* name;
        std::string xml;
        std::vector<TrustFile> extraRoots;
        std::string want;
    };
    // Certificate indexes in messages are zero-based: the second root is "cert 1" and the third
    // intermediate is "cert 2". The space that follows the first 76 characters is reported at
    // input byte 76.
    const std::vector<Case> cases = {
        {"space inside mValue",
         deposit({a, spaced}, {}),
         {},
         "trustroots: root certs: cert 1: decode: illegal base64 data at input byte 76"},
        {"no roots although extra roots exist",
         deposit({}, {a}),
         {{"extra_roots/r.crt", toBytes(c.rootB.certDer())}},
         "trustroots: no root certificates found in deposit xml"},
        {"broken third intermediate",
         deposit({a}, {a, a, broken}),
         {},
         "trustroots: intermediate certs: cert 2: parse: "},
        {"not xml", "<depo><koksertifikalar>", {}, "trustroots: parse deposit xml: "},
        {"unparsable extra root",
         deposit({a}, {}),
         {{"extra_roots/bozuk.crt", toBytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}},
         "trustroots: parse extra_roots/bozuk.crt: "},
    };
    for (const Case& tc : cases) {
        auto r = load(tc.xml, tc.extraRoots);
        ASSERT_FALSE(r) << tc.name;
        // Only prefixes are compared, because the message ends with detail from the parser.
        EXPECT_TRUE(r.error().text().starts_with(tc.want)) << tc.name << ": " << r.error().text();
    }
}

TEST(LoadPools, ChecksumMismatchNamesBothDigests)
{
    const std::string xml = deposit({mValue(certs().rootA.cert())}, {});
    TrustData data{toBytes(xml), {}, {}};
    const std::string want = sha256Hex(data.deposit);
    // The byte is flipped after the digest was taken, so the message must show the new digest as
    // got and the old one as want.
    data.deposit[data.deposit.size() / 2] ^= 0x01;
    auto r = LoadPools(data, want);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "trustroots: embedded SertifikaDeposu.xml checksum mismatch: got " + sha256Hex(data.deposit) + ", want " +
                  want);
}

TEST(LoadPools, Base64IsStrictExceptForLineBreaks)
{
    // CR and LF are skipped anywhere, and an empty input decodes to no bytes.
    EXPECT_EQ(DecodeDepositBase64("TWFu\r\nTWE=\n").value(), toBytes("ManMa"));
    EXPECT_EQ(DecodeDepositBase64("").value(), Bytes{});
    // Rejects a space, a tab, a missing pad character, padding inside the data, padding followed
    // by more groups, and a character outside the alphabet.
    for (const char* bad : {"TWFu TWE=", "TWFuTWE", "TW=u", "TWE=TWFu", "TWFu\tTWE=", "TW-u"})
        EXPECT_FALSE(DecodeDepositBase64(bad).has_value()) << bad;
}

TEST(LazyPools, ConcurrentFirstCallersShareOneLoad)
{
    std::atomic<int> loads{0};
    LazyPools lazy([&] {
        ++loads;
        // The sleep keeps the first load in progress while the other threads arrive, so they must
        // wait for it rather than start loads of their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Result<Pools>(std::unexpected(platform::Error("trustroots: no root certificates found in deposit xml")));
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (!lazy.pools())
                ++failures;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(failures.load(), 8);
    // The failed result is cached: a later call neither retries nor calls the loader again.
    EXPECT_FALSE(lazy.pools()); // kept, not retried
    EXPECT_EQ(loads.load(), 1);
}

TEST(CertPool, CopiesAreIndependent)
{
    CertPool a;
    a.add(certs().rootA.cert());
    ASSERT_NE(a.trustStore(), nullptr);
    CertPool b = a;
    // add returns true for a new certificate and false for one already present. Adding to the copy
    // must leave the original's size and contents unchanged.
    EXPECT_TRUE(b.add(certs().rootB.cert()));
    EXPECT_FALSE(b.add(certs().rootA.cert()));
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_FALSE(a.contains(certs().rootB.cert()));
}

TEST(EmbeddedPools, DefaultBuildTrustsNothing)
{
    if (embedded::trustdata::kDepositSha256 != kEmptyDepositSha256)
        GTEST_SKIP() << "built with trust data of its own";
    auto roots = RootPool();
    ASSERT_FALSE(roots);
    EXPECT_EQ(roots.error().text(), "trustroots: no root certificates found in deposit xml");
    auto intermediates = IntermediatePool();
    ASSERT_FALSE(intermediates);
    EXPECT_EQ(intermediates.error().text(), roots.error().text());
}

TEST(EmbeddedPools, BuildWithTrustDataLoadsIt)
{
    if (embedded::trustdata::kDepositSha256 == kEmptyDepositSha256)
        GTEST_SKIP() << "built with the empty default deposit";
    auto roots = RootPool();
    ASSERT_TRUE(roots) << roots.error().text();
    EXPECT_FALSE(roots->empty());
    EXPECT_TRUE(IntermediatePool().has_value());
}

TEST(EmbeddedPools, EmbeddedDepositMatchesItsDigest)
{
    const TrustData data = EmbeddedTrustData();
    EXPECT_EQ(sha256Hex(data.deposit), embedded::trustdata::kDepositSha256);
}

// ---- the published certificates, when the shared trust data is at hand ---------------------------

X509* findBySubjectCN(const CertPool& pool, std::string_view needle)
{
    // Only the first common-name entry of each subject is compared. It is converted to UTF-8 so
    // names with non-ASCII letters match the UTF-8 needle.
    for (std::size_t i = 0; i < pool.size(); ++i) {
        const X509_NAME* name = X509_get_subject_name(pool.at(i));
        const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
        if (idx < 0)
            continue;
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
        const bool match =
            len > 0 && std::string_view(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len)) == needle;
        OPENSSL_free(utf8);
        if (match)
            return pool.at(i);
    }
    // Returns the pool's own pointer, or nullptr when no subject matches, so callers can compare
    // by identity.
    return nullptr;
}

TEST(PublishedTrustData, LoadsAndChainsTheCurrentIssuingCAs)
{
    const std::filesystem::path dir = TARVIKVX_SHARED_TRUSTROOTS;
    if (!std::filesystem::exists(dir / "SertifikaDeposu.xml"))
        GTEST_SKIP() << "no shared trust data at " << dir;
    auto data = ReadTrustFolder(dir);
    ASSERT_TRUE(data) << data.error().text();
    // A pinned digest of the published deposit: any change to that file fails here at the checksum
    // stage.
    auto pools = LoadPools(*data, "8533b25e01b3e79b9ac44b2c1b45cec05a3632d66e425d513f438a567650022f");
    ASSERT_TRUE(pools) << pools.error().text();
    // 18 deposit roots + 14 extra roots; 20 deposit intermediates + 4 extra ones.
    EXPECT_EQ(pools->roots.size(), 32u);
    EXPECT_EQ(pools->intermediates.size(), 24u);

    // Each extra issuing CA is in the intermediate pool and chains to its root in the root pool, so a
    // signature under it validates without the signature file carrying the CA.
    // Each is checked at a time inside its own validity.
    struct Case {
        const char* file;
        const char* rootCN;
        time_t at;
    };
    constexpr time_t k2024July = 1719835200; // 2024-07-01
    constexpr time_t k2026July = 1782864000; // 2026-07-01
    const Case cases[] = {
        {"kamusm-nes-surum6.crt", "Kamu SM Kök Sertifika Hizmet Sağlayıcısı - Sürüm 6", k2024July},
        {"kamusm-nes-surum7.crt", "Kamu SM Kök Sertifika Hizmet Sağlayıcısı - Sürüm 7", k2026July},
        {"eguven-nes-s7.crt", "E-GÜVEN Kök Elektronik Sertifika Hizmet Sağlayıcısı S7", k2024July},
        {"turktrust-nes-h7.crt", "TÜRKTRUST Elektronik Sertifika Hizmet Sağlayıcısı H7", k2024July},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = testsupport::readText(dir / "extra_intermediates" / c.file);
        // The file is parsed again on its own, then matched against the pool with X509_cmp, so
        // verification uses the pool's certificate object.
        auto parsed = ParseCertificateFile({reinterpret_cast<const unsigned char*>(file.data()), file.size()});
        ASSERT_TRUE(parsed);
        X509* ca = nullptr;
        for (std::size_t i = 0; i < pools->intermediates.size(); ++i) {
            if (X509_cmp(pools->intermediates.at(i), parsed->get()) == 0)
                ca = pools->intermediates.at(i);
        }
        ASSERT_NE(ca, nullptr);
        platform::crypto::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
        // The root pool is the trust store and no untrusted certificates are given, so
        // verification succeeds only if the CA's issuer is itself in the root pool.
        ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), pools->roots.trustStore(), ca, nullptr), 1);
        // Validity is checked at the case's fixed time instead of the current clock.
        X509_STORE_CTX_set_time(ctx.get(), 0, c.at);
        ASSERT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
        // A chain of length 2 means the CA chains straight to a root, with nothing between.
        ASSERT_EQ(sk_X509_num(chain), 2);
        EXPECT_EQ(sk_X509_value(chain, 1), findBySubjectCN(pools->roots, c.rootCN));
        // Rules out the case where the name lookup finds nothing, for a clearer message when that
        // happens.
        EXPECT_NE(findBySubjectCN(pools->roots, c.rootCN), nullptr);
    }
}

TEST(PublishedTrustData, ReadingFailuresNameTheFile)
{
    testsupport::TempDir dir;
    // An empty temporary folder has no deposit file, and the error must name that file.
    auto missing = ReadTrustFolder(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("trustroots: read SertifikaDeposu.xml: ")) << missing.error().text();
}

} // namespace
} // namespace tarvikvx::trustroots
