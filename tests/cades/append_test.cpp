// Co-signing: the other signers' bytes survive, the new signer's earlier signature goes, and an
// existing file that does not cover the content or cannot be read is refused before the key is used.

#include "cades_fixture.hpp"

#include <openssl/x509v3.h>

#include "cades/oids.hpp"
#include "cades/shallow.hpp"
#include "cades/signer_info.hpp"
#include "platform/der/der.hpp"
#include "platform/der/primitives.hpp"

namespace tarvikvx::cades::testing {
namespace {

namespace der = platform::der;
namespace crypto = platform::crypto;
using testsupport::KeyType;
using X509CrlPtr = std::unique_ptr<X509_CRL, crypto::Deleter<X509_CRL, X509_CRL_free>>;

// The content signed in every test. Each signature is made over it as detached content unless a
// test attaches it.
const Bytes kSecondVersion = toBytes("<kvx><metin>Sözleşme metni, ikinci sürüm.</metin></kvx>");

// value() assumes the shallow parse succeeded, so only well-formed files may be passed.
cmsSignedData signedDataOf(const Bytes& file) { return parseSignedDataShallow(file).value().SignedData; }

// Re-assembles a file from its parts with some replaced, to make shapes that no signer produces.
struct Edit {
    // Each field left unset keeps the part from the original file; a set field replaces that part
    // completely.
    std::optional<std::int64_t> version;
    std::optional<Bytes> digestAlgorithms;
    std::optional<std::vector<Bytes>> certificates;
    std::optional<Bytes> crls;
    std::optional<std::vector<Bytes>> signerInfos;
};
Bytes edited(const Bytes& file, const Edit& e)
{
    const cmsSignedData sd = signedDataOf(file);
    const std::vector<Bytes> certs = e.certificates.value_or(certificatesOf(file));
    const std::vector<Bytes> infos = e.signerInfos.value_or(signerInfosOf(file));
    // The encapsulated content is always copied raw. CRLs are not copied from the original: an
    // unset crls yields an empty view, so an edited file carries only the CRLs given in Edit.
    SignedDataParts parts{.version = e.version.value_or(sd.Version),
                          .digestAlgorithms =
                              e.digestAlgorithms ? der::ByteView(*e.digestAlgorithms) : sd.DigestAlgorithms.raw,
                          .encapContentInfo = sd.EncapContentInfo.raw,
                          .crls = e.crls ? der::ByteView(*e.crls) : der::ByteView{}};
    for (const Bytes& c : certs)
        parts.certificates.push_back(c);
    for (const Bytes& s : infos)
        parts.signerInfos.push_back(s);
    return encodeSignedData(parts);
}

// A SignerInfo for `who` (or naming `issuer` instead of who's issuer) with the given signed attributes'
// content and a dummy signature.
Bytes craftedSignerInfo(Party& who, const Bytes& attrs, std::optional<Bytes> issuer = std::nullopt)
{
    // The sid is built from the issuer bytes given or the certificate's own issuer, plus the
    // certificate's serial, so the SignerInfo names who.
    const der::ByteView issuerName = issuer ? der::ByteView(*issuer) : who.certificate.issuer();
    const Bytes sid = der::wrapASN1(der::tag::sequence, {issuerName, der::encodeInteger(who.certificate.serial())});
    // The fields in order are version 1, sid, the SHA-256 digest algorithm, attrs wrapped as [0]
    // signed attributes, the signature algorithm, and 256 bytes of 0x01 as the signature. The last
    // check in ExistingFilesThatCannotBeRead shows AppendSignerCMS accepts this placeholder.
    return der::wrapASN1(der::tag::sequence,
                         {der::encodeInteger(std::int64_t{1}), sid, sha256AlgorithmIdentifier(),
                          der::wrapASN1(der::tag::context(0), attrs),
                          der::wrapASN1(der::tag::sequence, oid::kSha256WithRsa),
                          der::encodeOctetString(Bytes(256, 1))});
}

Bytes attribute(der::ByteView type, der::ByteView value)
{
    // An attribute is a SEQUENCE of its type and a SET around already-encoded value bytes.
    // twoDigests builds the same shape by hand with two values.
    return der::wrapASN1(der::tag::sequence, {type, der::wrapASN1(der::tag::set, value)});
}

TEST(AppendSignerCMS, SecondSignerIsAppended)
{
    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    const Bytes byA = mustSign({}, kSecondVersion, a);
    const Bytes byAB = mustSign(byA, kSecondVersion, b);

    const auto infosA = signerInfosOf(byA);
    const auto infos = signerInfosOf(byAB);
    // The existing signer stays first and the new one is appended last.
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0], infosA[0]);
    // The appended SignerInfo must equal the one a fresh single-signer file gets, so appending
    // changes nothing else in it.
    EXPECT_EQ(infos[1], signerInfosOf(mustSign({}, kSecondVersion, b)).at(0)) << "built exactly as in a fresh file";
    EXPECT_EQ(certificatesOf(byAB), (std::vector<Bytes>{toBytes(a.issued.certDer()), toBytes(b.issued.certDer())}));
    // Both signers use SHA-256, so the digestAlgorithms set keeps its single entry.
    EXPECT_EQ(view(signedDataOf(byAB).DigestAlgorithms.raw), view(signedDataOf(byA).DigestAlgorithms.raw))
        << "one digest algorithm entry";
    EXPECT_EQ(view(signedDataOf(byAB).EncapContentInfo.raw), view(signedDataOf(byA).EncapContentInfo.raw));
    // No CRLs field is added when the input had none.
    EXPECT_FALSE(signedDataOf(byAB).CRLs);

    // The command-line check verifies every signature over the detached content; status 0 means
    // success.
    const CommandResult verified = OpenSslCli().verifyDetached(byAB, kSecondVersion);
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST(AppendSignerCMS, SigningAgainReplacesTheEarlierSignature)
{
    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    // Fixed clocks give a's two signatures different signing times. That is what lets after[1]
    // differ from before[0] below.
    const Bytes byAB = mustSign(mustSign({}, kSecondVersion, a, fixedClock(2026, 1, 1)), kSecondVersion, b);
    const Bytes again = mustSign(byAB, kSecondVersion, a, fixedClock(2026, 6, 1));

    const auto before = signerInfosOf(byAB);
    const auto after = signerInfosOf(again);
    ASSERT_EQ(after.size(), 2u);
    // A signer who signs again is taken out of its place and re-added at the end, so b moves to
    // the front.
    EXPECT_EQ(after[0], before[1]) << "B's SignerInfo first, unchanged";
    EXPECT_NE(after[1], before[0]) << "A's new SignerInfo, not the old one";
    EXPECT_EQ(after[1], signerInfosOf(mustSign({}, kSecondVersion, a, fixedClock(2026, 6, 1))).at(0));
    // Certificates follow the same rule: a's certificate is removed and appended after b's.
    EXPECT_EQ(certificatesOf(again), (std::vector<Bytes>{toBytes(b.issued.certDer()), toBytes(a.issued.certDer())}));

    const CommandResult verified = OpenSslCli().verifyDetached(again, kSecondVersion);
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST(AppendSignerCMS, ThreeSignersKeepTheOthersByteForByte)
{
    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    // c and d use other key types, so SignerInfos of different algorithms have to be carried over
    // as well.
    Party& c = party("Cem Kaya", KeyType::ecP256);
    const Bytes abc = mustSign(mustSign(mustSign({}, kSecondVersion, a), kSecondVersion, b), kSecondVersion, c);
    const auto original = signerInfosOf(abc);
    ASSERT_EQ(original.size(), 3u);

    // A fourth signer: all three carried over.
    Party& d = party("Deniz Ak", KeyType::ed25519);
    const auto withD = signerInfosOf(mustSign(abc, kSecondVersion, d));
    ASSERT_EQ(withD.size(), 4u);
    // The first three entries of the four-signer file equal the originals byte for byte.
    EXPECT_EQ(std::vector<Bytes>(withD.begin(), withD.begin() + 3), original);

    // The middle signer signs again: the other two unchanged, in their order.
    const Bytes bAgain = mustSign(abc, kSecondVersion, b, fixedClock(2027, 2, 3));
    const auto afterB = signerInfosOf(bAgain);
    ASSERT_EQ(afterB.size(), 3u);
    EXPECT_EQ(afterB[0], original[0]);
    EXPECT_EQ(afterB[1], original[2]);
    EXPECT_NE(afterB[2], original[1]);
    EXPECT_EQ(
        certificatesOf(bAgain),
        (std::vector<Bytes>{toBytes(a.issued.certDer()), toBytes(c.issued.certDer()), toBytes(b.issued.certDer())}));
    const CommandResult verified = OpenSslCli().verifyDetached(bAgain, kSecondVersion);
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST(AppendSignerCMS, ContentThatTheExistingSignersDoNotCover)
{
    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    Bytes changed = kSecondVersion;
    // Flipping one bit of byte 10 is enough to change the digest.
    changed[10] ^= 0x01;
    const struct {
        const char* what;
        Bytes existing;
        Party* signer;
    } cases[] = {
        {"one changed byte, another signer", mustSign({}, kSecondVersion, b), &a},
        {"one changed byte, the only signer again", mustSign({}, kSecondVersion, a), &a},
        {"a good first signer, then one over other content",
         edited(mustSign({}, changed, b),
                {.signerInfos = std::vector<Bytes>{signerInfosOf(mustSign({}, changed, b)).at(0),
                                                   signerInfosOf(mustSign({}, kSecondVersion, a)).at(0)}}),
         &a},
        {"SHA-1 digest of the right content", opensslSign(changed, b, {.md = EVP_sha1()}), &a},
        {"SHA-512 digest of the right content", opensslSign(changed, b, {.md = EVP_sha512()}), &a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // signCount counts uses of the key. An unchanged count proves the refusal comes before any
        // signing.
        const int before = c.signer->signer.signCount();
        expectCadesError(AppendSignerCMS(c.existing, changed, c.signer->certificate, c.signer->signer),
                         cades::ErrorCode::contentMismatch);
        EXPECT_EQ(c.signer->signer.signCount(), before) << "the key is not used for a refused file";
    }
    // The changed-byte case above is not vacuous: the same files accept the content they were made for.
    EXPECT_TRUE(AppendSignerCMS(cases[0].existing, kSecondVersion, a.certificate, a.signer));
    // A SHA-1 file over the very same content still does not match: its digest is not SHA-256.
    expectCadesError(
        AppendSignerCMS(opensslSign(kSecondVersion, b, {.md = EVP_sha1()}), kSecondVersion, a.certificate, a.signer),
        cades::ErrorCode::contentMismatch);
}

TEST(AppendSignerCMS, ExistingFilesThatCannotBeRead)
{
    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    const Bytes good = mustSign({}, kSecondVersion, b);
    const der::Element outer = der::readElement(good).value();
    // This is the good file's content under an indefinite-length header closed by two zero bytes,
    // so only the length encoding is wrong.
    Bytes indefinite = {0x30, 0x80};
    indefinite.insert(indefinite.end(), outer.content.begin(), outer.content.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});

    const Bytes digestValue = der::encodeOctetString(sha256(kSecondVersion));
    const Bytes contentTypeAttr = attribute(oid::kContentType, oid::kData);
    const Bytes mdAttr = attribute(oid::kMessageDigest, digestValue);
    // The messageDigest value is an INTEGER instead of an OCTET STRING.
    const Bytes mdAsInteger = attribute(oid::kMessageDigest, der::encodeInteger(std::int64_t{5}));
    // The messageDigest SET holds two copies of the correct digest, but exactly one value is
    // required.
    Bytes twoDigests = der::wrapASN1(der::tag::sequence,
                                     {oid::kMessageDigest, der::wrapASN1(der::tag::set, {digestValue, digestValue})});

    const struct {
        const char* what;
        Bytes existing;
    } cases[] = {
        {"not DER", toBytes("<?xml version=\"1.0\"?>")},
        {"empty SEQUENCE", {0x30, 0x00}},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"indefinite length", indefinite},
        {"other content type",
         der::wrapASN1(der::tag::sequence,
                       {oid::kData, der::wrapASN1(der::tag::context(0), der::encodeOctetString(kSecondVersion))})},
        {"SignedData not decodable",
         der::wrapASN1(der::tag::sequence,
                       {oid::kSignedData, der::wrapASN1(der::tag::context(0), der::encodeInteger(std::int64_t{1}))})},
        {"no signer infos", edited(good, {.signerInfos = std::vector<Bytes>{}})},
        {"signer named by subject key identifier", opensslSign(kSecondVersion, b, {.keyId = true})},
        {"no signed attributes", opensslSign(kSecondVersion, b, {.noAttributes = true})},
        {"empty signed attributes", edited(good, {.signerInfos = std::vector<Bytes>{craftedSignerInfo(b, {})}})},
        {"no messageDigest", edited(good, {.signerInfos = std::vector<Bytes>{craftedSignerInfo(b, contentTypeAttr)}})},
        {"messageDigest not an OCTET STRING",
         edited(good, {.signerInfos = std::vector<Bytes>{craftedSignerInfo(b, mdAsInteger)}})},
        {"messageDigest with two values",
         edited(good, {.signerInfos = std::vector<Bytes>{craftedSignerInfo(b, twoDigests)}})},
        {"undecodable second SignerInfo",
         edited(good,
                {.signerInfos = std::vector<Bytes>{craftedSignerInfo(b, mdAttr), {0x30, 0x03, 0x02, 0x01, 0x01}}})},
        {"certificates not splittable", edited(good, {.certificates = std::vector<Bytes>{{0x30, 0x05, 0x01}}})},
        {"digestAlgorithms not splittable", edited(good, {.digestAlgorithms = Bytes{0x31, 0x02, 0x30, 0x05}})},
        // Only a CMS reader that looks inside the Name sees this one: [APPLICATION 18] where an RDN SET belongs.
        {"signer's issuer Name not a sequence of RDN sets",
         edited(good,
                {.signerInfos = std::vector<Bytes>{craftedSignerInfo(b, mdAttr, Bytes{0x30, 0x02, 0x52, 0x00})}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = a.signer.signCount();
        // Every existing file here is non-empty, so SignOrAppend takes the append path. Each
        // unreadable shape maps to invalidExistingSgn, and the key is not used.
        expectCadesError(SignOrAppend(c.existing, kSecondVersion, a.certificate, a.signer),
                         cades::ErrorCode::invalidExistingSgn);
        EXPECT_EQ(a.signer.signCount(), before);
    }
    // The crafted SignerInfo itself is readable: the cases above fail for the reason they name.
    EXPECT_TRUE(AppendSignerCMS(edited(good, {.signerInfos = std::vector<Bytes>{craftedSignerInfo(b, mdAttr)}}),
                                kSecondVersion, a.certificate, a.signer));
}

TEST(AppendSignerCMS, AttachedContentIsKept)
{
    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    // Large enough that the enclosing lengths need three bytes.
    Bytes big = kSecondVersion;
    // 70000 is more than 65535, so the length fields need three bytes rather than two.
    big.resize(70000, 'x');
    const Bytes attached = opensslSign(big, b, {.detached = false});
    const Bytes out = mustSign(attached, big, a);
    // The attached content is copied through unchanged, all 70000-plus bytes of it.
    EXPECT_EQ(view(signedDataOf(out).EncapContentInfo.raw), view(signedDataOf(attached).EncapContentInfo.raw));
    EXPECT_GT(signedDataOf(out).EncapContentInfo.raw.size(), 70000u);
    const der::Element outer = der::readElement(out).value();
    // The outer element spans the whole output, so no bytes follow it.
    EXPECT_EQ(outer.raw.size(), out.size());
    // That is one tag byte, one byte giving the length's size, and three length bytes.
    EXPECT_EQ(outer.headerLength, 5u) << "30 83 xx xx xx";
    // The attached signatures are verified against the content embedded in the file.
    const CommandResult verified = OpenSslCli().verifyAttached(out);
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST(AppendSignerCMS, DigestAlgorithmsAreMergedByBytes)
{
    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    // withNull is SHA-256 with a parameter field, and its bytes differ from
    // sha256AlgorithmIdentifier(). A byte-wise merge therefore keeps both, as the three entries
    // below show.
    const Bytes withNull = der::wrapASN1(der::tag::sequence, {oid::kSha256, Bytes{0x05, 0x00}});
    const Bytes sha1 = der::wrapASN1(der::tag::sequence, {der::encodeOid("1.3.14.3.2.26").value(), Bytes{0x05, 0x00}});
    const Bytes existing =
        edited(mustSign({}, kSecondVersion, b), {.digestAlgorithms = der::wrapASN1(der::tag::set, {sha1, withNull})});
    const Bytes out = mustSign(existing, kSecondVersion, a);
    // The existing entries keep their order, and the new signer's entry goes last because it
    // matches neither byte for byte.
    const auto merged = der::splitASN1Elements(signedDataOf(out).DigestAlgorithms.content).value();
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(view(merged[0].raw), sha1);
    EXPECT_EQ(view(merged[1].raw), withNull);
    EXPECT_EQ(view(merged[2].raw), sha256AlgorithmIdentifier());
    const CommandResult verified = OpenSslCli().verifyDetached(out, kSecondVersion);
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST(AppendSignerCMS, BytesAfterTheExistingFileAreDropped)
{
    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    const Bytes existing = mustSign({}, kSecondVersion, b);
    Bytes padded = existing;
    // Four stray bytes are appended after the complete DER element.
    padded.insert(padded.end(), {0x00, 0x00, 0xDE, 0xAD});
    const Clock clock = fixedClock(2026, 12, 16);
    const Bytes fromPadded = mustSign(padded, kSecondVersion, a, clock);
    // With the same clock, the padded input gives exactly the same output as the clean one. The
    // reader stops after the first element and drops the rest.
    EXPECT_EQ(fromPadded, mustSign(existing, kSecondVersion, a, clock));
    // The output itself has no trailing bytes.
    EXPECT_EQ(der::readElement(fromPadded).value().raw.size(), fromPadded.size());
}

X509CrlPtr makeCrl()
{
    // A small version 2 CRL issued and signed by the test root, with lastUpdate set to now. The
    // tests only need it carried over, so it has no revoked entries.
    X509CrlPtr crl(X509_CRL_new());
    X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(root().cert()));
    // ASN1_TIME_set with nullptr allocates a new time object. The set1 call copies it, so it is
    // freed straight away.
    ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
    X509_CRL_set1_lastUpdate(crl.get(), now);
    ASN1_TIME_free(now);
    X509_CRL_sign(crl.get(), root().key(), EVP_sha256());
    return crl;
}

TEST(AppendSignerCMS, OtherCertificatesCrlsAndVersionAreCarriedOver)
{
    Party& a = party("Ayşe Yılmaz");
    Party& b = party("Bora Demir");
    // Another certificate of A's issuer with another serial, as a renewed card would have.
    Party renewed = makeParty("Ayşe Yılmaz", KeyType::ecP256);
    const X509CrlPtr crl = makeCrl();
    // b signs with two extra certificates and the CRL, which gives the three certificates checked
    // below.
    const Bytes existing = opensslSign(
        kSecondVersion, b, {.extraCerts = {renewed.issued.cert.get(), a.issued.cert.get()}, .crls = {crl.get()}});
    const auto existingCerts = certificatesOf(existing);
    ASSERT_EQ(existingCerts.size(), 3u);
    ASSERT_TRUE(signedDataOf(existing).CRLs);

    const Bytes out = mustSign(existing, kSecondVersion, a);
    // A's own certificate goes (and comes back last); B's, the renewed one and the CRL stay.
    std::vector<Bytes> expected;
    // The expected list is every existing certificate except a's exact bytes, in order, with a's
    // appended at the end.
    for (const Bytes& c : existingCerts) {
        if (c != toBytes(a.issued.certDer()))
            expected.push_back(c);
    }
    expected.push_back(toBytes(a.issued.certDer()));
    EXPECT_EQ(certificatesOf(out), expected);
    // The three are b's, the renewed one, and a's re-added at the end.
    EXPECT_EQ(expected.size(), 3u);
    ASSERT_TRUE(signedDataOf(out).CRLs);
    // The CRLs pass through byte-identical, and the version is copied as well.
    EXPECT_EQ(view(signedDataOf(out).CRLs->raw), view(signedDataOf(existing).CRLs->raw));
    EXPECT_EQ(signedDataOf(out).Version, signedDataOf(existing).Version);
    const CommandResult verified = OpenSslCli().verifyDetached(out, kSecondVersion);
    EXPECT_EQ(verified.status, 0) << verified.output;

    // Elements that are not certificates stay where they are; the version is kept as it was.
    const Bytes other = {0xA1, 0x03, 0x02, 0x01, 0x07};
    const Bytes odd =
        edited(mustSign({}, kSecondVersion, b), {.version = 3, .certificates = std::vector<Bytes>{other}});
    const Bytes oddOut = mustSign(odd, kSecondVersion, a);
    EXPECT_EQ(certificatesOf(oddOut), (std::vector<Bytes>{other, toBytes(a.issued.certDer())}));
    EXPECT_EQ(signedDataOf(oddOut).Version, 3);

    // No certificates at all: the new signer's alone.
    const Bytes none = edited(existing, {.certificates = std::vector<Bytes>{}});
    EXPECT_EQ(certificatesOf(mustSign(none, kSecondVersion, a)), std::vector<Bytes>{toBytes(a.issued.certDer())});
}

TEST(SignOrAppend, EmptyExistingMakesAFreshFile)
{
    Party& a = party("Ayşe Yılmaz");
    const Clock clock = fixedClock(2026, 12, 16);
    const Bytes viaDispatch = mustSign({}, kSecondVersion, a, clock);
    // With a shared clock, SignOrAppend with an empty existing file produces exactly SignCMS's
    // bytes.
    EXPECT_EQ(viaDispatch, SignCMS(kSecondVersion, a.certificate, a.signer, clock).value());
    EXPECT_EQ(signerInfosOf(viaDispatch).size(), 1u);
    EXPECT_EQ(certificatesOf(viaDispatch).size(), 1u);
    // A fresh file has one SignerInfo, one certificate and one digest algorithm entry.
    EXPECT_EQ(der::splitASN1Elements(signedDataOf(viaDispatch).DigestAlgorithms.content)->size(), 1u);
}

} // namespace
} // namespace tarvikvx::cades::testing
