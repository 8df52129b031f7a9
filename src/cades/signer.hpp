#pragma once

// What the signature builder needs of a signing key: its public half and a signature over a digest.
// The card signer and the software signer used by tests and benchmarks implement it.

#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "platform/error.hpp"

namespace tarvikvx::cades {

class Signer {
public:
    virtual ~Signer() = default;

    // The public key matching the private key that Sign uses. Owned by the signer.
    virtual EVP_PKEY* Public() const = 0;

    // Signs a digest computed with the named hash ("SHA-256"): RSA keys give a PKCS #1 v1.5
    // signature over the DigestInfo, ECDSA keys a DER Ecdsa-Sig-Value. For Ed25519, hashName is
    // empty and `digest` is the whole message to sign.
    virtual platform::Result<std::vector<unsigned char>> Sign(std::span<const unsigned char> digest,
                                                              std::string_view hashName) = 0;
};

} // namespace tarvikvx::cades
