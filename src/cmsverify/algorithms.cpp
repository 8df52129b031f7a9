/*
 * Maps the algorithm identifiers that a SignerInfo names to OpenSSL hashes and signature schemes.
 * algorithmNid turns an identifier into a NID, and gives NID_undef for a null identifier or
 * object. digestForAlgorithm picks a hash from that NID. signatureAlgorithmFor uses that hash only
 * when the signature identifier does not fix one itself.
 */
#include "cmsverify/algorithms.hpp"

#include <openssl/objects.h>

namespace tarvikvx::cmsverify {

namespace {

int algorithmNid(const X509_ALGOR* alg)
{
    if (alg == nullptr)
        return NID_undef;
    const ASN1_OBJECT* obj = nullptr;
    // Only the object is wanted, so null out-pointers are passed for the parameter type and value.
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return obj ? OBJ_obj2nid(obj) : NID_undef;
}

} // namespace

const EVP_MD* digestForAlgorithm(const X509_ALGOR* digestAlgorithm)
{
    switch (algorithmNid(digestAlgorithm)) {
    case NID_sha1:
    case NID_ecdsa_with_SHA1:
    case NID_rsaEncryption:
    case NID_dsa:
    case NID_dsaWithSHA1:
        return EVP_sha1();
    case NID_sha256:
    case NID_ecdsa_with_SHA256:
        return EVP_sha256();
    case NID_sha384:
    case NID_ecdsa_with_SHA384:
        return EVP_sha384();
    case NID_sha512:
    case NID_ecdsa_with_SHA512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

std::optional<SignatureAlgorithm> signatureAlgorithmFor(const X509_ALGOR* signatureAlgorithm,
                                                        const X509_ALGOR* digestAlgorithm)
{
    const EVP_MD* digestMd = digestForAlgorithm(digestAlgorithm);
    // RSA identifiers and bare EC curve identifiers carry no hash of their own, so they borrow the
    // digestAlgorithm's; an unsupported digest makes the whole pair unsupported.
    auto withDigest = [digestMd](SignatureScheme scheme) -> std::optional<SignatureAlgorithm> {
        if (digestMd == nullptr)
            return std::nullopt;
        return SignatureAlgorithm{scheme, digestMd};
    };
    switch (algorithmNid(signatureAlgorithm)) {
    case NID_rsaEncryption:
    case NID_sha1WithRSAEncryption:
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
        return withDigest(SignatureScheme::rsaPkcs1);
    // These identifiers fix the hash themselves, so the digestAlgorithm is ignored:
    // ecdsa-with-SHA256 paired with a SHA-384 digestAlgorithm still gives SHA-256.
    case NID_ecdsa_with_SHA1:
        return SignatureAlgorithm{SignatureScheme::ecdsa, EVP_sha1()};
    case NID_ecdsa_with_SHA256:
        return SignatureAlgorithm{SignatureScheme::ecdsa, EVP_sha256()};
    case NID_ecdsa_with_SHA384:
        return SignatureAlgorithm{SignatureScheme::ecdsa, EVP_sha384()};
    case NID_ecdsa_with_SHA512:
        return SignatureAlgorithm{SignatureScheme::ecdsa, EVP_sha512()};
    case NID_X9_62_prime256v1:
    case NID_secp384r1:
    case NID_secp521r1:
        return withDigest(SignatureScheme::ecdsa);
    // No separate hash is named for Ed25519; the scheme alone decides.
    case NID_ED25519:
        return SignatureAlgorithm{SignatureScheme::ed25519, nullptr};
    default:
        return std::nullopt;
    }
}

} // namespace tarvikvx::cmsverify
