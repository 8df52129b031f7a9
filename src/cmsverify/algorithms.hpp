#pragma once

// The digest and signature algorithms a signer may name, and what each means for the check.

#include <optional>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tarvikvx::cmsverify {

// The hash of a SignerInfo's digestAlgorithm: SHA-1/256/384/512, also given as the matching
// ecdsa-with-SHAx identifier; rsaEncryption and the DSA identifiers stand for SHA-1. None otherwise.
const EVP_MD* digestForAlgorithm(const X509_ALGOR* digestAlgorithm);

enum class SignatureScheme { rsaPkcs1, ecdsa, ed25519 };

struct SignatureAlgorithm {
    SignatureScheme scheme;
    const EVP_MD* md; // nullptr for Ed25519
};

// The scheme and hash from the signatureAlgorithm together with the digestAlgorithm; none for DSA
// and anything unknown.
std::optional<SignatureAlgorithm> signatureAlgorithmFor(const X509_ALGOR* signatureAlgorithm,
                                                        const X509_ALGOR* digestAlgorithm);

} // namespace tarvikvx::cmsverify
