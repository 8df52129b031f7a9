#pragma once

// A Signer over a private key held in memory (RSA, ECDSA, Ed25519), for tests and benchmarks and
// anywhere a key does not live on a token.

#include <string_view>

#include "cades/signer.hpp"
#include "platform/crypto/ossl.hpp"

namespace tarvikvx::cades {

class SoftwareSigner final : public Signer {
public:
    // Takes a private key. Fails for key types other than RSA, EC and Ed25519.
    static platform::Result<SoftwareSigner> create(platform::crypto::EvpPkeyPtr privateKey);
    // From a PEM private key (PKCS #8 or traditional).
    static platform::Result<SoftwareSigner> fromPem(std::string_view pem);

    EVP_PKEY* Public() const override { return public_.get(); }
    platform::Result<std::vector<unsigned char>> Sign(std::span<const unsigned char> digest,
                                                      std::string_view hashName) override;

    // How many times Sign was called; lets tests see that a failed call never reached the key.
    int signCount() const noexcept { return signCount_; }

private:
    SoftwareSigner(platform::crypto::EvpPkeyPtr privateKey, platform::crypto::EvpPkeyPtr publicKey)
        : private_(std::move(privateKey)), public_(std::move(publicKey))
    {}

    platform::crypto::EvpPkeyPtr private_;
    platform::crypto::EvpPkeyPtr public_;
    int signCount_ = 0;
};

} // namespace tarvikvx::cades
