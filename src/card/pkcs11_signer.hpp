#pragma once

// The token's private key as a cades::Signer: the token computes RSA PKCS #1 v1.5 (CKM_RSA_PKCS) over
// the DigestInfo that the helper builds from the digest. Valid only while its session is open.
// A key that wants the PIN before every use (CKA_ALWAYS_AUTHENTICATE, such as PIV's digital
// signature key) gets it after each C_SignInit through a context-specific login, from the PIN the
// session was opened with, which the signer holds until it goes: one PIN entry still signs a batch.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "cades/signer.hpp"
#include "card/pkcs11_session.hpp"
#include "card/secret_pin.hpp"
#include "platform/crypto/ossl.hpp"
#include "platform/error.hpp"

namespace tarvikvx {

// The DER DigestInfo prefix for a hash name ("SHA-256", "SHA256", "sha-1", ...); empty for any other.
std::span<const unsigned char> digestPrefix(std::string_view hashName);

class Pkcs11Signer final : public cades::Signer {
public:
    Pkcs11Signer(std::weak_ptr<TokenSession::State> session, CK_OBJECT_HANDLE keyObj, platform::crypto::X509Ptr cert,
                 platform::crypto::EvpPkeyPtr publicKey, SecretPin contextPin = {}, bool alwaysAuthenticate = false);

    EVP_PKEY* Public() const override { return public_.get(); }
    platform::Result<std::vector<unsigned char>> Sign(std::span<const unsigned char> digest,
                                                      std::string_view hashName) override;

    CK_OBJECT_HANDLE keyObject() const noexcept { return keyObj_; }
    bool alwaysAuthenticate() const noexcept { return alwaysAuthenticate_; }
    X509* certificate() const noexcept { return cert_.get(); }

private:
    std::weak_ptr<TokenSession::State> session_;
    CK_OBJECT_HANDLE keyObj_ = 0;
    platform::crypto::X509Ptr cert_;
    platform::crypto::EvpPkeyPtr public_;
    SecretPin contextPin_;
    bool alwaysAuthenticate_ = false;
};

// The key of the signing certificate: the private key whose CKA_ID is `keyID`, else (no ID, or no
// key with it) the token's first private key. Fails with "find_init_failed" or "no_private_key".
// The certificate is copied (reference-counted), the caller keeps its own. `pin` is kept (wiped
// when the signer goes) only when the key asks for it before every use.
platform::Result<std::unique_ptr<Pkcs11Signer>> NewPkcs11Signer(const TokenSession& session, X509* certificate,
                                                                std::span<const unsigned char> keyID = {},
                                                                std::string_view pin = {});

} // namespace tarvikvx
