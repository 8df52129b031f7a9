// The structural readability check against OpenSSL's own CMS reader: over the fuzz seeds, files made
// here (chains, CRLs, attached content) and every single-byte mutation of them, whatever OpenSSL
// refuses the check refuses too. A table shows where the two are meant to differ.

#include "cades_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include "cades/oids.hpp"
#include "cades/readable.hpp"
#include "cades/shallow.hpp"
#include "cades/signer_info.hpp"
#include "platform/der/der.hpp"
#include "platform/der/primitives.hpp"

namespace tarvikvx::cades::testing {
namespace {

namespace der = platform::der;
namespace crypto = platform::crypto;
using X509CrlPtr = std::unique_ptr<X509_CRL, crypto::Deleter<X509_CRL, X509_CRL_free>>;

// The one content every file in this test signs or carries, including text outside ASCII.
const Bytes kReadableDocument = toBytes("<kvx><metin>Karşılaştırma belgesi</metin></kvx>");

// OpenSSL's reader, without key objects (it would build them only when it could, never refusing).
bool opensslReads(std::span<const unsigned char> file)
{
    // The library context is made once per process with only the null provider loaded. No
    // algorithm implementations are available there, so d2i decodes structure without building key
    // objects.
    static OSSL_LIB_CTX* const ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "null");
        return c;
    }();
    CMS_ContentInfo* cms = CMS_ContentInfo_new_ex(ctx, nullptr);
    const unsigned char* p = file.data();
    // d2i fills the given ContentInfo and advances p. A non-null return means the bytes decoded.
    const bool read = d2i_CMS_ContentInfo(&cms, &p, static_cast<long>(file.size())) != nullptr;
    CMS_ContentInfo_free(cms);
    // Cleared after every call, so errors left by one refused mutation do not pile up over
    // thousands of calls or leak into later OpenSSL checks.
    ERR_clear_error();
    return read;
}

// Only whether checkReadableStructure succeeds counts. The error itself is ignored.
bool oursReads(std::span<const unsigned char> file) { return checkReadableStructure(file).has_value(); }

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, which
    // the mutation test's non-empty assertion catches.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Base {
    std::string name;
    Bytes file;
};

// Builds a CRL issued by the test root and signed with its key, with both update times set to the
// same fixed instant. With withRevoked, one entry carrying a reason extension is added, so readers
// must walk a revoked list and entry extensions.
X509CrlPtr makeCrl(bool withRevoked)
{
    X509CrlPtr crl(X509_CRL_new());
    X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(root().cert()));
    ASN1_TIME* now = ASN1_TIME_set(nullptr, 1'790'000'000);
    X509_CRL_set1_lastUpdate(crl.get(), now);
    X509_CRL_set1_nextUpdate(crl.get(), now);
    if (withRevoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, 4242);
        X509_REVOKED_set_serialNumber(r, serial);
        X509_REVOKED_set_revocationDate(r, now);
        ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
        ASN1_ENUMERATED_set(reason, 1);
        // add1 stores its own encoding of the value, so the local reason is freed right after.
        X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, reason, 0, 0);
        ASN1_ENUMERATED_free(reason);
        // add0 hands r to the CRL, which releases it along with itself.
        X509_CRL_add0_revoked(crl.get(), r);
        ASN1_INTEGER_free(serial);
    }
    ASN1_TIME_free(now);
    X509_CRL_sign(crl.get(), root().key(), EVP_sha256());
    return crl;
}

// Collects the starting files. These are every seed of both fuzz corpora, skipping byte-identical
// duplicates, then four files built here: a co-signed file, extra certificates with a CRL,
// attached content, and a signer named by key identifier.
std::vector<Base> bases()
{
    std::vector<Base> out;
    const std::filesystem::path corpus = std::filesystem::path(TARVIKVX_SOURCE_DIR) / "fuzz" / "corpus";
    for (const char* harness : {"cades_append", "cms_signers"})
        for (const auto& entry : std::filesystem::directory_iterator(corpus / harness)) {
            Bytes file = readFile(entry.path());
            // The two harnesses share most seeds.
            if (std::ranges::none_of(out, [&](const Base& b) { return b.file == file; }))
                out.push_back({std::string(harness) + "/" + entry.path().filename().string(), std::move(file)});
        }

    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    const X509CrlPtr crl = makeCrl(true);
    // The inner mustSign makes a file signed by b alone, and the outer one appends a's signer,
    // giving two SignerInfos in one file.
    out.push_back({"ours, two signers", mustSign(mustSign({}, kReadableDocument, b), kReadableDocument, a)});
    // The chain adds the root and a's certificate beside b's own, and the CRL fills the crls
    // field.
    out.push_back(
        {"openssl, chain and CRL",
         opensslSign(kReadableDocument, b, {.extraCerts = {root().cert(), a.issued.cert.get()}, .crls = {crl.get()}})});
    out.push_back({"openssl, attached", opensslSign(kReadableDocument, a, {.detached = false})});
    out.push_back({"openssl, key identifier", opensslSign(kReadableDocument, a, {.keyId = true})});
    return out;
}

// For each base, both readers must first agree on the unmutated file. Then every byte is XORed
// with each of four masks in turn and restored after each try, so mutations never combine.
TEST(ReadableStructure, RefusesWhateverOpenSslRefusesOverMutatedFiles)
{
    size_t mutations = 0;
    size_t opensslRefused = 0;
    size_t onlyOursRefused = 0;
    for (const Base& base : bases()) {
        SCOPED_TRACE(base.name);
        ASSERT_FALSE(base.file.empty());
        // The seed whose signer Name is not a sequence of RDN sets is one that both refuse.
        const bool readable = base.name.find("issuer_name_not_rdn") == std::string::npos;
        ASSERT_EQ(opensslReads(base.file), readable);
        ASSERT_EQ(oursReads(base.file), readable);

        Bytes mutated = base.file;
        for (size_t i = 0; i < base.file.size(); ++i) {
            // The masks flip the lowest bit, bit 5, the top bit and the whole byte. A 1000-byte
            // base therefore yields 4000 mutated files.
            for (const unsigned char flip : {0x01, 0x20, 0x80, 0xFF}) {
                mutated[i] ^= flip;
                ++mutations;
                const bool theirs = opensslReads(mutated);
                const bool ours = oursReads(mutated);
                // Only one direction fails the test: OpenSSL refusing while the check reads. The
                // reverse is counted in onlyOursRefused and bounded after the loop.
                if (!theirs) {
                    ++opensslRefused;
                    if (ours)
                        ADD_FAILURE() << "OpenSSL refuses, ours reads: byte " << i << " ^ 0x" << std::hex << int(flip);
                } else if (!ours) {
                    ++onlyOursRefused;
                }
                // Restored from the original, so the next mask starts from an unmutated file.
                mutated[i] = base.file[i];
            }
        }
        // Cut short at every length: never read by either.
        for (size_t n = 0; n < base.file.size(); ++n) {
            // Every proper prefix, from zero bytes up to one byte short, must be refused by the
            // check. OpenSSL is not asked here.
            const std::span<const unsigned char> head(base.file.data(), n);
            EXPECT_FALSE(oursReads(head)) << n;
        }
    }
    // The mutations reach both verdicts, and the check refuses little that OpenSSL reads.
    EXPECT_GT(opensslRefused, mutations / 4);
    // With 40000 mutations, for example, more than 10000 must be refused by OpenSSL and fewer than
    // 2000 by the check alone.
    EXPECT_LT(onlyOursRefused, mutations / 20) << onlyOursRefused << " of " << mutations;
    // The counts go into the test's recorded properties, so they appear in the XML report.
    RecordProperty("mutations", static_cast<int>(mutations));
    RecordProperty("refused by OpenSSL", static_cast<int>(opensslRefused));
    RecordProperty("refused by the check alone", static_cast<int>(onlyOursRefused));
}

// Wraps `content` in `tag` with a minimal length.
Bytes tlv(unsigned char tag, const Bytes& content) { return der::wrapASN1(tag, content); }
Bytes tlv(unsigned char tag, std::initializer_list<der::ByteView> parts) { return der::wrapASN1(tag, parts); }

// A copy of `file` with the first occurrence of `from` replaced by `to` (lengths around it refitted by
// re-encoding the certificate or SignerInfo that holds it).
Bytes replaceInCertificate(const Bytes& file, const Bytes& from, const Bytes& to)
{
    // The parse and split use value(), so the input must be a well-formed file with a certificates
    // field. The original SignerInfos are copied as they stand, so only certificate bytes change.
    const ShallowSignedData parsed = parseSignedDataShallow(file).value();
    const auto certs = der::splitASN1Elements(parsed.SignedData.Certificates->content, der::Lengths::definite).value();
    // Rebuild every enclosing element from the certificate down, so each length fits again.
    std::function<Bytes(der::ByteView)> rebuild = [&](der::ByteView element) -> Bytes {
        // Each element is read with definite lengths only. An exact byte match of from returns to.
        // A primitive or empty element, or a constructed one whose content does not split into
        // elements, is copied unchanged.
        const der::Element e = der::readElement(element, der::Lengths::definite).value();
        if (Bytes(e.raw.begin(), e.raw.end()) == from)
            return to;
        if (!e.constructed() || e.content.empty())
            return Bytes(e.raw.begin(), e.raw.end());
        const auto children = der::splitASN1Elements(e.content, der::Lengths::definite);
        if (!children)
            return Bytes(e.raw.begin(), e.raw.end());
        Bytes content;
        for (const der::Element& c : *children) {
            const Bytes part = rebuild(c.raw);
            content.insert(content.end(), part.begin(), part.end());
        }
        // The rebuilt children are rewrapped under the original tag. A longer or shorter
        // replacement therefore gets a fresh minimal length at every enclosing level up to the
        // certificate.
        return der::wrapASN1(e.tag, content);
    };
    std::vector<Bytes> newCerts;
    for (const der::Element& c : certs)
        newCerts.push_back(rebuild(c.raw));
    // The remaining SignedData fields are reused as raw encodings, and encodeSignedData rebuilds
    // the outer layers around the new certificates.
    SignedDataParts parts{.version = parsed.SignedData.Version,
                          .digestAlgorithms = parsed.SignedData.DigestAlgorithms.raw,
                          .encapContentInfo = parsed.SignedData.EncapContentInfo.raw};
    for (const Bytes& c : newCerts)
        parts.certificates.push_back(c);
    for (const der::Element& s : parsed.SignerInfos)
        parts.signerInfos.push_back(s.raw);
    return encodeSignedData(parts);
}

// A made file and whether OpenSSL's CMS reader and our check take it.
struct Verdict {
    const char* what;
    Bytes file;
    bool openssl;
    bool ours;
};

// Each case is checked against both readers separately, so a mismatch names which reader differed
// under the case's trace.
void expectVerdicts(std::span<const Verdict> cases)
{
    for (const Verdict& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(opensslReads(c.file), c.openssl);
        EXPECT_EQ(oursReads(c.file), c.ours);
    }
}

// Replaces the CN value in the signer certificate of a file signed by b, and compares both readers
// on each result.
TEST(ReadableStructure, AgreesWithOpenSslOnNameTextAndPrimitives)
{
    Party& b = party("Bora Demir");
    const Bytes good = mustSign({}, kReadableDocument, b);
    // "Bora Demir" as it stands in the subject's CN.
    const Bytes cn = tlv(0x0C, toBytes("Bora Demir"));
    auto withCn = [&](const Bytes& value) { return replaceInCertificate(good, cn, value); };
    // A differing replacement must change the file. An unchanged result would mean the CN encoding
    // was not found, and every case below would test the untouched file.
    ASSERT_NE(withCn(tlv(0x0C, toBytes("Bora Demi?"))), good) << "the CN was found";

    // Every row but the last two expects the readers to agree. Those two are the deliberate
    // differences named in the comment above them.
    const Verdict cases[] = {
        {"UTF8String", withCn(tlv(0x0C, toBytes("Şule Öztürk"))), true, true},
        {"UTF8String with a lone continuation byte", withCn(tlv(0x0C, {'A', 0x80})), false, false},
        {"UTF8String overlong", withCn(tlv(0x0C, {0xC0, 0xAF})), false, false},
        {"UTF8String surrogate", withCn(tlv(0x0C, {0xED, 0xA0, 0x80})), false, false},
        {"UTF8String past U+10FFFF", withCn(tlv(0x0C, {0xF4, 0x90, 0x80, 0x80})), false, false},
        {"BMPString", withCn(tlv(0x1E, {0x00, 'B', 0x01, 0x5E})), true, true},
        {"BMPString odd length", withCn(tlv(0x1E, {0x00, 'B', 0x01})), false, false},
        {"BMPString surrogate", withCn(tlv(0x1E, {0xD8, 0x00})), false, false},
        {"UniversalString", withCn(tlv(0x1C, {0x00, 0x00, 0x00, 'B'})), true, true},
        {"UniversalString past U+10FFFF", withCn(tlv(0x1C, {0x00, 0x11, 0x00, 0x00})), false, false},
        {"PrintableString with any byte", withCn(tlv(0x13, {'B', 0xFE})), true, true},
        {"OCTET STRING as a Name value", withCn(tlv(0x04, toBytes("Bora"))), false, false},
        {"INTEGER as a Name value", withCn(tlv(0x02, {0x01})), false, false},
        {"UTF8String in segments", withCn(tlv(0x2C, tlv(0x04, toBytes("Bora")))), true, true},
        {"UTF8String in segments, invalid once joined", withCn(tlv(0x2C, Bytes{0x04, 0x01, 0xC3, 0x04, 0x01, 0x41})),
         false, false},
        // Forms a reader takes but no signer writes: refused here on purpose.
        {"high tag number form of UTF8String", withCn(Bytes{0x1F, 0x0C, 0x02, 'B', 'D'}), true, false},
        {"indefinite length inside a certificate", withCn(Bytes{0x2C, 0x80, 0x04, 0x02, 'B', 'D', 0x00, 0x00}), true,
         false},
    };
    expectVerdicts(cases);
    // A file refused here never reaches the token.
    for (const Verdict& c : cases) {
        if (c.ours)
            continue;
        SCOPED_TRACE(c.what);
        Party& a = party("Ayşe Yılmaz");
        const int before = a.signer.signCount();
        expectCadesError(SignOrAppend(c.file, kReadableDocument, a.certificate, a.signer),
                         cades::ErrorCode::invalidExistingSgn);
        EXPECT_EQ(a.signer.signCount(), before);
    }
}

// Assembles SignedData by hand from parts of a file signed by b. The certificate and the first
// SignerInfo are taken whole, so each case alters one field and keeps the rest valid.
TEST(ReadableStructure, AgreesWithOpenSslOnSignedDataFields)
{
    Party& b = party("Bora Demir");
    const Bytes good = mustSign({}, kReadableDocument, b);
    const ShallowSignedData parsed = parseSignedDataShallow(good).value();
    const Bytes certificate(parsed.SignedData.Certificates->content.begin(),
                            parsed.SignedData.Certificates->content.end());
    const Bytes signerInfo(parsed.SignerInfos[0].raw.begin(), parsed.SignerInfos[0].raw.end());
    // signedData joins the given fields into a SEQUENCE, then wraps it in [0] and a ContentInfo
    // SEQUENCE behind the signed-data OID.
    auto signedData = [&](std::initializer_list<Bytes> fields) {
        Bytes content;
        for (const Bytes& f : fields)
            content.insert(content.end(), f.begin(), f.end());
        return tlv(0x30, {oid::kSignedData, tlv(0xA0, tlv(0x30, content))});
    };
    const Bytes digestAlgorithms = tlv(0x31, sha256AlgorithmIdentifier());
    const Bytes detached = tlv(0x30, {oid::kData});
    // eci puts the data OID in front of whatever eContent bytes it is given, so both valid and
    // malformed eContent can be tried.
    auto eci = [&](const Bytes& eContent) {
        Bytes c(oid::kData.begin(), oid::kData.end());
        c.insert(c.end(), eContent.begin(), eContent.end());
        return tlv(0x30, c);
    };
    const Bytes certs = tlv(0xA0, certificate);
    const Bytes infos = tlv(0x31, signerInfo);
    // v1 is also reused below as an eContent that is not an OCTET STRING, and as an extra element
    // after signerInfos.
    const Bytes v1 = {0x02, 0x01, 0x01};

    // The first row is the file as made and must pass both readers. Each later row alters one
    // field, and in every row the two readers are expected to agree.
    const Verdict cases[] = {
        {"as made", signedData({v1, digestAlgorithms, detached, certs, infos}), true, true},
        {"version not minimal", signedData({{0x02, 0x02, 0x00, 0x01}, digestAlgorithms, detached, certs, infos}), false,
         false},
        {"version past 32 bits",
         signedData({{0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, digestAlgorithms, detached, certs, infos}), false,
         false},
        {"attached content",
         signedData({v1, digestAlgorithms, eci(tlv(0xA0, der::encodeOctetString(kReadableDocument))), certs, infos}),
         true, true},
        {"attached content in segments",
         signedData({v1, digestAlgorithms, eci(tlv(0xA0, tlv(0x24, der::encodeOctetString(kReadableDocument)))), certs,
                     infos}),
         true, true},
        {"attached content not an OCTET STRING", signedData({v1, digestAlgorithms, eci(tlv(0xA0, v1)), certs, infos}),
         false, false},
        {"eContent [0] primitive",
         signedData({v1, digestAlgorithms, eci(tlv(0x80, der::encodeOctetString(kReadableDocument))), certs, infos}),
         false, false},
        {"digest algorithm parameters NULL with content",
         signedData({v1, tlv(0x31, tlv(0x30, {oid::kSha256, Bytes{0x05, 0x01, 0x00}})), detached, certs, infos}), false,
         false},
        {"digest algorithm with two parameters",
         signedData({v1, tlv(0x31, tlv(0x30, {oid::kSha256, Bytes{0x05, 0x00, 0x05, 0x00}})), detached, certs, infos}),
         false, false},
        {"OID ending mid-component",
         signedData({v1, tlv(0x31, tlv(0x30, Bytes{0x06, 0x02, 0x60, 0x86})), detached, certs, infos}), false, false},
        {"OID component with a leading 0x80",
         signedData({v1, tlv(0x31, tlv(0x30, Bytes{0x06, 0x03, 0x60, 0x80, 0x01})), detached, certs, infos}), false,
         false},
        {"attribute certificate kept opaque",
         signedData(
             {v1, digestAlgorithms, detached, tlv(0xA0, {certificate, Bytes{0xA1, 0x03, 0x02, 0x01, 0x07}}), infos}),
         true, true},
        {"unknown certificate choice",
         signedData({v1, digestAlgorithms, detached, tlv(0xA0, {certificate, Bytes{0xA4, 0x00}}), infos}), false,
         false},
        {"other revocation format without its type",
         signedData({v1, digestAlgorithms, detached, certs, tlv(0xA1, Bytes{0xA1, 0x03, 0x02, 0x01, 0x07}), infos}),
         false, false},
        {"element after signerInfos", signedData({v1, digestAlgorithms, detached, certs, infos, v1}), false, false},
    };
    expectVerdicts(cases);
}

} // namespace
} // namespace tarvikvx::cades::testing
