// Fresh signature files: the exact layout that other verifiers rely on, checked against OpenSSL's
// own CMS and ESS code and the openssl command line.

#include "cades_fixture.hpp"

#include <openssl/ess.h>
#include <openssl/sha.h>

#include "cades/oids.hpp"
#include "cades/shallow.hpp"
#include "platform/der/der.hpp"

namespace tarvikvx::cades::testing {
namespace {

namespace der = platform::der;
using testsupport::KeyType;

// The content mixes CRLF and LF line ends with text outside ASCII, so binary handling and exact
// byte hashing are both exercised.
const Bytes kContent = toBytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<belge>İmza şöyle: ğüşiöç</belge>\n");

// The signed attributes of a file's only SignerInfo, in file order, as {type OID element, the value}.
std::vector<std::pair<Bytes, Bytes>> signedAttributesOf(const Bytes& file)
{
    std::vector<std::pair<Bytes, Bytes>> out;
    const auto infos = signerInfosOf(file);
    // Exactly one SignerInfo is required. Otherwise the failure is recorded and an empty list
    // returned, which the callers' size assertions then catch.
    EXPECT_EQ(infos.size(), 1u);
    if (infos.size() != 1)
        return out;
    const cmsSignerInfo si = parseSignerInfo(infos[0]).value();
    EXPECT_TRUE(si.SignedAttrs.has_value());
    const auto elements = der::splitASN1Elements(si.SignedAttrs->content).value();
    for (const der::Element& e : elements) {
        const cmsAttribute a = parseAttribute(e.raw).value();
        const auto values = der::splitASN1Elements(a.Values.content).value();
        EXPECT_EQ(values.size(), 1u) << "attributes carry exactly one value";
        // view copies the bytes, so the pairs stay valid after infos, which the parsed views point
        // into, goes out of scope.
        out.emplace_back(view(a.Type), view(values.at(0).raw));
    }
    return out;
}

// Walks the fresh file field by field with a DER reader. Fields are compared against fixed
// encodings, and the issuer and serial against OpenSSL's own encodings of the certificate.
TEST(SignCMS, FreshFileLayoutByteByByte)
{
    Party& a = party("Ayşe Yılmaz");
    const Bytes file = mustSign({}, kContent, a, fixedClock(2026, 12, 16, 9, 30, 5));
    ASSERT_FALSE(file.empty());

    // ContentInfo { id-signedData, [0] { SignedData } } and nothing after it.
    const der::Element outer = der::readElement(file).value();
    // The outer element's length must cover the whole file, so nothing trails the ContentInfo. The
    // check below does the same for the [0] content.
    EXPECT_EQ(outer.raw.size(), file.size());
    const cmsContentInfo ci = parseContentInfo(file).value();
    EXPECT_EQ(view(ci.ContentType), view(oid::kSignedData));
    EXPECT_EQ(ci.Content.tag, 0xA0);
    const der::Element sdElement = der::readElement(ci.Content.content).value();
    EXPECT_EQ(sdElement.raw.size(), ci.Content.content.size());

    der::Reader r(sdElement.content);
    EXPECT_EQ(view(r.next().value().raw), Bytes({0x02, 0x01, 0x01}));
    const Bytes sha256Set = {0x31, 0x0D, 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    EXPECT_EQ(view(r.next().value().raw), sha256Set) << "one id-sha256, no NULL parameters";
    const Bytes detachedData = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    EXPECT_EQ(view(r.next().value().raw), detachedData) << "id-data and no eContent";
    const der::Element certs = r.next().value();
    EXPECT_EQ(certs.tag, 0xA0);
    EXPECT_EQ(view(certs.content), toBytes(a.issued.certDer())) << "only the signer's certificate, as read";
    const der::Element infos = r.next().value();
    EXPECT_EQ(infos.tag, 0x31) << "no crls";
    EXPECT_TRUE(r.empty());

    const auto signerInfos = der::splitASN1Elements(infos.content).value();
    ASSERT_EQ(signerInfos.size(), 1u);
    der::Reader s(signerInfos[0].content);
    EXPECT_EQ(view(s.next().value().raw), Bytes({0x02, 0x01, 0x01}));
    // sid: issuer Name copied verbatim and the serial, compared with OpenSSL's view of the certificate.
    const der::Element sid = s.next(der::tag::sequence, "sid").value();
    der::Reader sidReader(sid.content);
    unsigned char* issuerDer = nullptr;
    // i2d allocates the encoding it returns, so each one is compared and then released with
    // OPENSSL_free.
    const int issuerLen = i2d_X509_NAME(X509_get_issuer_name(a.issued.cert.get()), &issuerDer);
    EXPECT_EQ(view(sidReader.next().value().raw), Bytes(issuerDer, issuerDer + issuerLen));
    OPENSSL_free(issuerDer);
    unsigned char* serialDer = nullptr;
    const int serialLen = i2d_ASN1_INTEGER(X509_get0_serialNumber(a.issued.cert.get()), &serialDer);
    EXPECT_EQ(view(sidReader.next().value().raw), Bytes(serialDer, serialDer + serialLen));
    OPENSSL_free(serialDer);
    // The SignerInfo's digestAlgorithm is the set's single element: dropping sha256Set's two-byte
    // SET header leaves the 13-byte AlgorithmIdentifier.
    EXPECT_EQ(view(s.next().value().raw), Bytes(sha256Set.begin() + 2, sha256Set.end()));
    // The [0] tag marks the signed attributes, which the next test checks in detail.
    EXPECT_EQ(s.next().value().tag, 0xA0);
    const Bytes rsaSha256 = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    EXPECT_EQ(view(s.next().value().raw), rsaSha256) << "no NULL parameters";
    const der::Element signature = s.next().value();
    EXPECT_EQ(signature.tag, der::tag::octetString);
    // party defaults to rsa2048, and a 2048-bit RSA signature is 2048 / 8 = 256 bytes.
    EXPECT_EQ(signature.content.size(), 256u);
    EXPECT_TRUE(s.empty()) << "no unsigned attributes";
}

TEST(SignCMS, SignedAttributesInDerOrderWithExactValues)
{
    Party& a = party("Ayşe Yılmaz");
    const Bytes file = mustSign({}, kContent, a, fixedClock(2026, 12, 16, 9, 30, 5));
    const auto attrs = signedAttributesOf(file);
    ASSERT_EQ(attrs.size(), 4u);
    EXPECT_EQ(attrs[0].first, view(oid::kContentType));
    EXPECT_EQ(attrs[0].second, view(oid::kData));
    EXPECT_EQ(attrs[1].first, view(oid::kSigningTime));
    // The fixed clock's fields appear as two-digit text in year, month, day, hour, minute and
    // second order, followed by Z.
    EXPECT_EQ(attrs[1].second, Bytes({0x17, 0x0D, '2', '6', '1', '2', '1', '6', '0', '9', '3', '0', '0', '5', 'Z'}));
    EXPECT_EQ(attrs[2].first, view(oid::kMessageDigest));
    Bytes digest(32);
    SHA256(kContent.data(), kContent.size(), digest.data());
    // The expected value is the SHA-256 of the content, prefixed by the OCTET STRING tag and the
    // 32-byte length.
    digest.insert(digest.begin(), {0x04, 0x20});
    EXPECT_EQ(attrs[2].second, digest);
    EXPECT_EQ(attrs[3].first, view(oid::kSigningCertificateV2));

    // OpenSSL's own encoder gives the same SigningCertificateV2 (SHA-256 is the default, so it
    // leaves hashAlgorithm out too), and its checker accepts it for the certificate.
    ESS_SIGNING_CERT_V2* theirs = OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), a.issued.cert.get(), nullptr, 1);
    ASSERT_NE(theirs, nullptr);
    unsigned char* theirDer = nullptr;
    const int theirLen = i2d_ESS_SIGNING_CERT_V2(theirs, &theirDer);
    EXPECT_EQ(attrs[3].second, Bytes(theirDer, theirDer + theirLen));
    OPENSSL_free(theirDer);
    ESS_SIGNING_CERT_V2_free(theirs);

    // The file's own value is decoded back, and OSSL_ESS_check_signing_certs must accept it
    // against a chain holding only the signer's certificate.
    const unsigned char* p = attrs[3].second.data();
    ESS_SIGNING_CERT_V2* ours = d2i_ESS_SIGNING_CERT_V2(nullptr, &p, static_cast<long>(attrs[3].second.size()));
    ASSERT_NE(ours, nullptr);
    platform::crypto::X509StackPtr chain(sk_X509_new_null());
    // The stack gets its own reference, since the party keeps holding its certificate.
    X509_up_ref(a.issued.cert.get());
    sk_X509_push(chain.get(), a.issued.cert.get());
    EXPECT_EQ(OSSL_ESS_check_signing_certs(nullptr, ours, chain.get(), 1), 1);
    ESS_SIGNING_CERT_V2_free(ours);
}

// For RSA, RSA over empty content, and ECDSA, a fresh file must verify on the openssl command
// line, fail once the content gains a byte, and print its signed attributes in the expected order.
TEST(SignCMS, OpenSslVerifiesAndPrintsAttributesInOrder)
{
    const struct {
        const char* name;
        KeyType type;
        Bytes content;
    } cases[] = {
        {"RSA", KeyType::rsa2048, kContent},
        {"RSA, empty content", KeyType::rsa2048, {}},
        {"ECDSA P-256", KeyType::ecP256, kContent},
    };
    const OpenSslCli cli;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own party name, so every key type gets its own cached party.
        Party& who = party(std::string("İmzacı ") + c.name, c.type);
        const Bytes file = mustSign({}, c.content, who, systemClock());
        const CommandResult verified = cli.verifyDetached(file, c.content);
        EXPECT_EQ(verified.status, 0) << verified.output;
        // A changed content byte must make the verifier refuse: the check above is not vacuous.
        Bytes changed = c.content;
        changed.push_back('x');
        EXPECT_NE(cli.verifyDetached(file, changed).status, 0);

        const CommandResult printed = cli.print(file);
        ASSERT_EQ(printed.status, 0) << printed.output;
        const size_t from = printed.output.find("signedAttrs:");
        const size_t to = printed.output.find("signatureAlgorithm:", from);
        ASSERT_NE(from, std::string::npos);
        // The signed attributes section is cut from the print between the signedAttrs and
        // signatureAlgorithm labels. The four OID strings must then appear at increasing
        // positions, the order the earlier test checks byte by byte.
        const std::string attrs = printed.output.substr(from, to - from);
        const size_t ct = attrs.find("(1.2.840.113549.1.9.3)");
        const size_t st = attrs.find("(1.2.840.113549.1.9.5)");
        const size_t md = attrs.find("(1.2.840.113549.1.9.4)");
        const size_t sc = attrs.find("(1.2.840.113549.1.9.16.2.47)");
        ASSERT_NE(sc, std::string::npos) << attrs;
        EXPECT_LT(ct, st);
        EXPECT_LT(st, md);
        EXPECT_LT(md, sc);
    }
}

// OpenSSL 3.0's CMS code has no Ed25519, so that signature is checked by hand: over the signed
// attributes under the SET tag, with the certificate's key.
TEST(SignCMS, Ed25519SignsTheAttributesThemselves)
{
    Party& who = party("Edward", KeyType::ed25519);
    const Bytes file = mustSign({}, kContent, who);
    const auto infos = signerInfosOf(file);
    const cmsSignerInfo si = parseSignerInfo(infos.at(0)).value();
    Bytes toBeSigned = view(si.SignedAttrs->raw);
    // The stored attributes carry the implicit [0] tag. Only the first byte is swapped, since the
    // length stays the same.
    toBeSigned[0] = der::tag::set;
    platform::crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // No digest is named, so EVP_DigestVerify checks the Ed25519 signature over the bytes in one
    // pass.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, X509_get0_pubkey(who.issued.cert.get())), 1);
    EXPECT_EQ(
        EVP_DigestVerify(ctx.get(), si.Signature.data(), si.Signature.size(), toBeSigned.data(), toBeSigned.size()), 1);
    // Flipping one bit of the signed bytes must break verification, showing the check above is not
    // trivially true.
    toBeSigned.back() ^= 1;
    EXPECT_NE(
        EVP_DigestVerify(ctx.get(), si.Signature.data(), si.Signature.size(), toBeSigned.data(), toBeSigned.size()), 1);
}

TEST(SignCMS, SignatureAlgorithmFollowsTheKeyType)
{
    const struct {
        KeyType type;
        Bytes algorithm;
    } cases[] = {
        {KeyType::ecP256, {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}},
        {KeyType::ed25519, {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70}},
    };
    for (const auto& c : cases) {
        // One party name serves both key types, since the cache key includes the type.
        Party& who = party("Algoritma", c.type);
        const Bytes file = mustSign({}, kContent, who);
        const auto infos = signerInfosOf(file);
        const cmsSignerInfo si = parseSignerInfo(infos.at(0)).value();
        EXPECT_EQ(view(si.SignatureAlgorithm.raw), c.algorithm);
    }
}

// The encoding switches at the year 2050. Its first instant gives GeneralizedTime with a
// four-digit year and still verifies with openssl, while the last second of 2049 stays UTCTime.
TEST(SignCMS, SigningTimeFrom2050IsGeneralizedTime)
{
    Party& a = party("Ayşe Yılmaz");
    const Bytes file = mustSign({}, kContent, a, fixedClock(2050, 1, 1, 0, 0, 0));
    const auto attrs = signedAttributesOf(file);
    ASSERT_EQ(attrs.size(), 4u);
    EXPECT_EQ(attrs[1].first, view(oid::kSigningTime));
    EXPECT_EQ(attrs[1].second,
              Bytes({0x18, 0x0F, '2', '0', '5', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}));
    EXPECT_EQ(OpenSslCli().verifyDetached(file, kContent).status, 0);

    const Bytes last = mustSign({}, kContent, a, fixedClock(2049, 12, 31, 23, 59, 59));
    EXPECT_EQ(signedAttributesOf(last)[1].second[0], der::tag::utcTime);
}

// A card error as the card code would carry it.
struct FakeCardError {
    std::string Code;
};

// A Signer that reports a given public key and returns the same fixed answer from every Sign call,
// counting the calls. Tests use it to feed bad signatures or errors and to see whether signing
// asked at all.
class ScriptedSigner final : public Signer {
public:
    ScriptedSigner(EVP_PKEY* publicKey, platform::Result<std::vector<unsigned char>> answer)
        : public_(publicKey), answer_(std::move(answer))
    {}
    EVP_PKEY* Public() const override { return public_; }
    platform::Result<std::vector<unsigned char>> Sign(std::span<const unsigned char>, std::string_view) override
    {
        ++calls;
        return answer_;
    }
    int calls = 0;

private:
    // Not owned: the key belongs to the party or test that built the signer and must outlive it.
    EVP_PKEY* public_;
    platform::Result<std::vector<unsigned char>> answer_;
};

// An error from the signer comes back with its text prefixed by "add signer", and the typed cause
// is still found by errors::as. It is not turned into a cades::Error.
TEST(SignCMS, SignerFailuresAreWrappedWithTheCauseKept)
{
    Party& a = party("Ayşe Yılmaz");
    const platform::Error cardError = platform::Error::typed("İmzalama başarısız.", FakeCardError{"sign_failed"});
    ScriptedSigner failing(a.signer.Public(), std::unexpected(cardError));
    const platform::Result<Bytes> out = SignCMS(kContent, a.certificate, failing);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "add signer: İmzalama başarısız.");
    const FakeCardError* found = platform::errors::as<FakeCardError>(out.error());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Code, "sign_failed");
    EXPECT_EQ(platform::errors::as<cades::Error>(out.error()), nullptr);
    // One call only: the failure is not retried.
    EXPECT_EQ(failing.calls, 1);

    // Through co-signing the signer's error is just as findable.
    const Bytes existing = mustSign({}, kContent, party("Bora Demir"));
    // The same failing signer, now appending to a file signed by b.
    const platform::Result<Bytes> appended = AppendSignerCMS(existing, kContent, a.certificate, failing);
    ASSERT_FALSE(appended);
    EXPECT_NE(platform::errors::as<FakeCardError>(appended.error()), nullptr);
}

// Each case gives SignCMS a signer whose answer cannot verify with a's certificate. The error text
// names the reason, and calls shows whether the signer was asked; with no public key it never is.
TEST(SignCMS, RefusesWhatWouldNotVerify)
{
    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    const struct {
        const char* what;
        EVP_PKEY* publicKey;
        platform::Result<std::vector<unsigned char>> answer;
        std::string error;
        int calls;
    } cases[] = {
        // A token whose key is not the certificate's would otherwise yield a file no verifier accepts.
        {"signature by another key", a.signer.Public(), b.signer.Sign(std::array<unsigned char, 32>{}, "SHA-256"),
         "add signer: wrong key: the signature does not verify with the certificate's public key", 1},
        {"garbage signature", a.signer.Public(), std::vector<unsigned char>(256, 0x42),
         "add signer: wrong key: the signature does not verify with the certificate's public key", 1},
        {"empty signature", a.signer.Public(), std::vector<unsigned char>{},
         "add signer: empty signature: the signer returned no bytes", 1},
        {"short signature", a.signer.Public(), std::vector<unsigned char>(255, 0x42),
         "add signer: short signature: 255 bytes where the certificate's RSA key gives 256", 1},
        {"no public key", nullptr, std::vector<unsigned char>{1}, "add signer: signer has no public key", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSigner signer(c.publicKey, c.answer);
        const platform::Result<Bytes> out = SignCMS(kContent, a.certificate, signer);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), c.error);
        EXPECT_EQ(signer.calls, c.calls);
    }

    // A key type that has no signature algorithm here is refused before the signer is asked.
    platform::crypto::EvpPkeyPtr x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    ScriptedSigner odd(x25519.get(), std::vector<unsigned char>{1});
    const platform::Result<Bytes> out = SignCMS(kContent, a.certificate, odd);
    ASSERT_FALSE(out);
    // rfind at position 0 tests that the text starts with the prefix, so any key type detail after
    // it does not matter.
    EXPECT_EQ(out.error().text().rfind("add signer: unsupported public key type", 0), 0u) << out.error().text();
    EXPECT_EQ(odd.calls, 0);
}

TEST(SignCMS, SoftwareSignerIsUsedOncePerSignature)
{
    // A fresh party from makeParty, not from the cache, so its count starts at 0. One fresh
    // signature makes it 1 and appending to b's file makes it 2; signing as b does not touch this
    // counter.
    Party who = makeParty("Tek Sefer", KeyType::ecP256);
    ASSERT_EQ(who.signer.signCount(), 0);
    mustSign({}, kContent, who);
    EXPECT_EQ(who.signer.signCount(), 1);
    const Bytes first = mustSign({}, kContent, party("Bora Demir"));
    mustSign(first, kContent, who);
    EXPECT_EQ(who.signer.signCount(), 2);
}

// Both constructors must keep the exact DER bytes and agree on the issuer. A trailing byte,
// non-DER text, a truncated encoding and a null X509 are each refused.
TEST(Certificate, KeepsTheBytesAsReadAndRejectsOthers)
{
    Party& a = party("Ayşe Yılmaz");
    const Bytes der = toBytes(a.issued.certDer());
    const Certificate fromDer = Certificate::fromDer(der).value();
    EXPECT_EQ(view(fromDer.der()), der);
    const Certificate fromX509 = Certificate::fromX509(a.issued.cert.get()).value();
    EXPECT_EQ(view(fromX509.der()), der);
    EXPECT_EQ(view(fromX509.issuer()), view(fromDer.issuer()));

    Bytes trailing = der;
    trailing.push_back(0);
    EXPECT_FALSE(Certificate::fromDer(trailing));
    EXPECT_FALSE(Certificate::fromDer(toBytes("not a certificate")));
    EXPECT_FALSE(Certificate::fromDer(Bytes(der.begin(), der.end() - 1)));
    EXPECT_FALSE(Certificate::fromX509(nullptr));
}

} // namespace
} // namespace tarvikvx::cades::testing
