/*
 * Checks one CMS signer. It finds the signer's certificate in the file by issuer and serial. When
 * signed attributes are present, it checks the messageDigest against the content and the signing
 * time against the certificate's validity. It then verifies the chain at the signing time, or at
 * the supplied now, and finally the signature value. ContentDigests caches content hashes by
 * digest type across the signers of one file, and the first failing step gives the Status text.
 */
#include "cmsverify/signer_check.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "cmsverify/algorithms.hpp"
#include "platform/crypto/ossl.hpp"

namespace tarvikvx::cmsverify {

using platform::Result;
using platform::Status;
using platform::crypto::EvpMdCtxPtr;
using platform::crypto::X509StoreCtxPtr;

namespace {

using Bytes = std::vector<unsigned char>;

// Frees only the stack structure and leaves its elements alone, so the borrowed certificates
// survive.
struct StackFree {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
};
// Borrows its certificates: freeing it leaves them alone.
using BorrowedStack = std::unique_ptr<STACK_OF(X509), StackFree>;

// Names are compared as DER bytes, so a match is byte for byte; an encoding failure gives an empty
// vector.
std::vector<unsigned char> derOf(const X509_NAME* name)
{
    unsigned char* der = nullptr;
    const int len = i2d_X509_NAME(name, &der);
    if (len <= 0)
        return {};
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// The file's certificate that the signer names by issuer Name bytes and serial number together.
X509* signerCertificate(CMS_SignerInfo* si, STACK_OF(X509) * certs)
{
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    // A signer identified by subject key identifier has no issuer or serial, so it gets no
    // certificate here.
    if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) != 1 || issuer == nullptr || serial == nullptr)
        return nullptr;
    const Bytes issuerDer = derOf(issuer);
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* c = sk_X509_value(certs, i);
        if (ASN1_INTEGER_cmp(X509_get0_serialNumber(c), serial) == 0 && derOf(X509_get_issuer_name(c)) == issuerDer)
            return c;
    }
    return nullptr;
}

const ASN1_TYPE* firstSignedAttrValue(CMS_SignerInfo* si, int nid)
{
    // Only the first attribute with this NID is used, and only its first value.
    const int idx = CMS_signed_get_attr_by_NID(si, nid, -1);
    if (idx < 0)
        return nullptr;
    X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, idx);
    return attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
}

// Writes a DER length. Below 128 it is one byte, e.g. 0x45. Otherwise it is 0x80 plus the byte
// count, then the big-endian bytes, so 300 becomes 82 01 2C.
void appendLength(Bytes& out, std::size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
        return;
    }
    std::array<unsigned char, sizeof(std::size_t)> be{};
    std::size_t n = 0;
    // Collects the bytes least significant first; the loop below writes them back in reverse,
    // giving big-endian order.
    for (std::size_t v = len; v != 0; v >>= 8)
        be[n++] = static_cast<unsigned char>(v & 0xFF);
    out.push_back(static_cast<unsigned char>(0x80 | n));
    while (n > 0)
        out.push_back(be[--n]);
}

// The signed attributes as the DER SET they were signed as: each attribute in DER, sorted by encoding.
Result<Bytes> signedAttributesDer(CMS_SignerInfo* si)
{
    std::vector<Bytes> encoded;
    const int count = CMS_signed_get_attr_count(si);
    for (int i = 0; i < count; ++i) {
        unsigned char* der = nullptr;
        const int len = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(si, i), &der);
        if (len <= 0)
            return std::unexpected(platform::crypto::opensslError("encode signed attribute"));
        encoded.emplace_back(der, der + len);
        OPENSSL_free(der);
    }
    // Sorting the encodings as byte strings gives the order that DER requires for a SET OF.
    std::ranges::sort(encoded);
    std::size_t total = 0;
    for (const Bytes& e : encoded)
        total += e.size();
    // 0x31 is the universal SET tag that the signature covers, used in place of the [0] tag the
    // attributes carry inside the SignerInfo.
    Bytes out{0x31};
    appendLength(out, total);
    for (const Bytes& e : encoded)
        out.insert(out.end(), e.begin(), e.end());
    return out;
}

std::optional<std::chrono::sys_seconds> certTime(const ASN1_TIME* t)
{
    if (auto z = parseAsn1Time(t))
        return z->utc;
    return std::nullopt;
}

bool weakDigest(int mdNid)
{
    // MD5, MD4, MD2, MD5+SHA1 and SHA-1 count as weak; any other hash passes, including one with
    // no known NID.
    return mdNid == NID_sha1 || mdNid == NID_md5 || mdNid == NID_md4 || mdNid == NID_md2 || mdNid == NID_md5_sha1;
}

Status checkChain(const SignerCheck& check, X509* cert, std::chrono::system_clock::time_point at)
{
    // The root pool is used as an X509_STORE; without one the signer fails, rather than being
    // checked against nothing.
    X509_STORE* anchors = check.roots.trustStore();
    if (anchors == nullptr)
        return platform::fail("no trust anchors");
    // A fresh untrusted set per signer: the shared intermediate pool itself is never changed.
    BorrowedStack untrusted(sk_X509_new_null());
    if (!untrusted)
        return platform::fail("out of memory");
    // The pool's intermediates come first, then the file's certificates; all of them are only
    // borrowed into this stack.
    for (std::size_t i = 0; i < check.intermediates.size(); ++i)
        sk_X509_push(untrusted.get(), check.intermediates.at(i));
    for (int i = 0; i < sk_X509_num(check.fileCerts); ++i)
        sk_X509_push(untrusted.get(), sk_X509_value(check.fileCerts, i));

    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors, cert, untrusted.get()) != 1)
        return std::unexpected(platform::crypto::opensslError("chain context"));
    // Any certificate of the root pool is an anchor, self-signed or not; no purpose is set, so any
    // extended key usage passes.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // The check runs at the accepted signing time, or else at the call's now, to the second.
    X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(at));
    if (X509_verify_cert(ctx.get()) != 1) {
        const int err = X509_STORE_CTX_get_error(ctx.get());
        // The reason is taken from the store context, and the queue is emptied so it does not leak
        // into later checks.
        ERR_clear_error();
        return platform::fail(fmt::format("certificate chain: {}", X509_verify_cert_error_string(err)));
    }
    // Every signature inside the chain must use a collision-resistant hash; the anchor's own
    // self-signature is not part of the trust decision and is not looked at.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    // For a chain of leaf, intermediate and root, depths 0 and 1 are checked and the root at depth
    // 2 is not.
    for (int i = 0; i + 1 < sk_X509_num(chain); ++i) {
        int mdNid = NID_undef;
        if (X509_get_signature_info(sk_X509_value(chain, i), &mdNid, nullptr, nullptr, nullptr) != 1) {
            ERR_clear_error();
            return platform::fail(fmt::format("certificate chain: unreadable signature algorithm at depth {}", i));
        }
        if (weakDigest(mdNid))
            return platform::fail(
                fmt::format("certificate chain: certificate at depth {} is signed with {}", i, OBJ_nid2sn(mdNid)));
    }
    return platform::ok();
}

Status checkSignatureValue(CMS_SignerInfo* si, X509* cert, const SignatureAlgorithm& alg,
                           std::span<const unsigned char> signedBytes)
{
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr)
        return platform::fail("certificate public key unreadable");
    const int keyType = EVP_PKEY_get_base_id(key);
    // The scheme must match the key type, so an ECDSA identifier on an RSA certificate fails
    // before any verification.
    const bool keyFits = (alg.scheme == SignatureScheme::rsaPkcs1 && keyType == EVP_PKEY_RSA) ||
        (alg.scheme == SignatureScheme::ecdsa && keyType == EVP_PKEY_EC) ||
        (alg.scheme == SignatureScheme::ed25519 && keyType == EVP_PKEY_ED25519);
    if (!keyFits)
        return platform::fail("signature algorithm does not fit the certificate key");

    const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    if (sig == nullptr)
        return platform::fail("no signature value");
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // alg.md is null for Ed25519, which takes the message whole instead of a separate digest.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md, nullptr, key) != 1)
        return std::unexpected(platform::crypto::opensslError("signature check setup"));
    // For RSA, PKCS#1 v1.5 padding is set explicitly on the key context.
    if (alg.scheme == SignatureScheme::rsaPkcs1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        return std::unexpected(platform::crypto::opensslError("signature check setup"));
    const int rc =
        EVP_DigestVerify(ctx.get(), ASN1_STRING_get0_data(sig), static_cast<std::size_t>(ASN1_STRING_length(sig)),
                         signedBytes.data(), signedBytes.size());
    // The queue is emptied whether or not the check passed, since a mismatch is a verdict here
    // rather than an error to pass on.
    ERR_clear_error();
    if (rc != 1)
        return platform::fail("signature value does not verify");
    return platform::ok();
}

} // namespace

// Computes each digest once per type and caches it. A failed digest is cached as empty, and
// checkSigner treats empty as a mismatch.
const std::vector<unsigned char>& ContentDigests::of(const EVP_MD* md)
{
    const int type = EVP_MD_get_type(md);
    auto it = byType_.find(type);
    if (it == byType_.end()) {
        Bytes d(static_cast<std::size_t>(EVP_MD_get_size(md)));
        unsigned int len = 0;
        if (EVP_Digest(content_.data(), content_.size(), d.data(), &len, md, nullptr) != 1)
            d.clear();
        it = byType_.emplace(type, std::move(d)).first;
    }
    return it->second;
}

// Either time form is accepted; any other value type, or text that does not parse, gives none.
std::optional<ZonedTime> signingTimeOf(CMS_SignerInfo* signer)
{
    const ASN1_TYPE* v = firstSignedAttrValue(signer, NID_pkcs9_signingTime);
    if (v == nullptr)
        return std::nullopt;
    if (v->type == V_ASN1_UTCTIME)
        return parseAsn1Time(v->value.utctime);
    if (v->type == V_ASN1_GENERALIZEDTIME)
        return parseAsn1Time(v->value.generalizedtime);
    return std::nullopt;
}

Status checkSigner(const SignerCheck& check, ContentDigests& digests)
{
    CMS_SignerInfo* si = check.signer;

    X509* cert = signerCertificate(si, check.fileCerts);
    if (cert == nullptr)
        return platform::fail("signer certificate not in the file");

    X509_ALGOR* digestAlg = nullptr;
    X509_ALGOR* signatureAlg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlg, &signatureAlg);

    // The chain is checked at now unless a signing time below is found and accepted.
    std::chrono::system_clock::time_point chainTime = check.now;
    Bytes signedAttrs;
    // Without signed attributes there is no messageDigest or signingTime, and the signature is
    // checked over the content itself.
    const bool hasSignedAttrs = CMS_signed_get_attr_count(si) > 0;
    if (hasSignedAttrs) {
        const ASN1_TYPE* md = firstSignedAttrValue(si, NID_pkcs9_messageDigest);
        if (md == nullptr || md->type != V_ASN1_OCTET_STRING)
            return platform::fail("messageDigest attribute missing");
        const EVP_MD* hash = digestForAlgorithm(digestAlg);
        if (hash == nullptr)
            return platform::fail("unsupported digest algorithm");
        const Bytes& want = digests.of(hash);
        const std::span<const unsigned char> got(ASN1_STRING_get0_data(md->value.octet_string),
                                                 static_cast<std::size_t>(ASN1_STRING_length(md->value.octet_string)));
        // An empty cached digest, from a hash that failed, never matches.
        if (want.empty() || !std::ranges::equal(want, got))
            return platform::fail("messageDigest does not match the content");
        auto der = signedAttributesDer(si);
        if (!der)
            return std::unexpected(der.error());
        signedAttrs = std::move(*der);

        // An unreadable signingTime is passed over and now stays the chain time. A readable one
        // must lie within notBefore and notAfter, both inclusive, and then becomes the time the
        // chain is checked at.
        if (const std::optional<ZonedTime> st = signingTimeOf(si)) {
            const auto from = certTime(X509_get0_notBefore(cert));
            const auto to = certTime(X509_get0_notAfter(cert));
            if (!from || !to)
                return platform::fail("certificate validity unreadable");
            if (st->utc < *from || st->utc > *to)
                return platform::fail("signing time outside the certificate validity");
            chainTime = st->utc;
        }
    }

    // The chain is checked before the algorithm is resolved, so an untrusted signer is reported as
    // such even when its algorithm is unsupported.
    TRY(checkChain(check, cert, chainTime));

    const std::optional<SignatureAlgorithm> alg = signatureAlgorithmFor(signatureAlg, digestAlg);
    if (!alg)
        return platform::fail("unsupported signature algorithm");
    const std::span<const unsigned char> signedBytes =
        hasSignedAttrs ? std::span<const unsigned char>(signedAttrs) : digests.content();
    return checkSignatureValue(si, cert, *alg, signedBytes);
}

} // namespace tarvikvx::cmsverify
