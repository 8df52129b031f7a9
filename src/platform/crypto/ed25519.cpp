#include "platform/crypto/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/crypto/ossl.hpp"

namespace tarvikvx::platform::crypto {

bool ed25519Verify(std::span<const unsigned char> publicKey, std::span<const unsigned char> signature,
                   std::span<const unsigned char> message) noexcept
{
    if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
        return false;
    const EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    const EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    bool valid = false;
    // Ed25519 is a one-shot algorithm: no digest is named and the whole message goes in at once.
    if (key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1)
        valid = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    ERR_clear_error();
    return valid;
}

} // namespace tarvikvx::platform::crypto
