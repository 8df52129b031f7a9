/*
 * Generates an Ed25519 key for FeedSigner and signs with it. The constructor creates the key,
 * keeps it behind the Key struct, and exports the 32-byte raw public key as hex. signRaw makes the
 * detached signature in a single EVP_DigestSign call, and sign base64-encodes that result.
 */
#include "support/feed_signer.hpp"

#include <stdexcept>

#include <openssl/evp.h>

#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/ossl.hpp"

namespace tarvikvx::testsupport {

struct FeedSigner::Key {
    platform::crypto::EvpPkeyPtr pkey;
};

FeedSigner::FeedSigner() : key_(std::make_unique<Key>())
{
    EVP_PKEY* raw = nullptr;
    // The context pointer type frees the context when it leaves scope, including when the throw
    // below runs.
    const platform::crypto::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    key_->pkey.reset(raw);
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(raw, pub, &len) != 1 || len != sizeof pub)
        throw std::runtime_error("Ed25519 public key export failed");
    publicHex_ = platform::codec::hexEncode(std::span<const unsigned char>(pub, len));
}

FeedSigner::~FeedSigner() = default;

std::string FeedSigner::signRaw(std::string_view bytes) const
{
    const platform::crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    // The digest argument is null because Ed25519 signs the message directly with no separate
    // hash, which is why signing is one call over all the bytes.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    // Shrinks the string to the length OpenSSL reports as written.
    sig.resize(len);
    return sig;
}

std::string FeedSigner::sign(std::string_view bytes) const { return platform::codec::base64Encode(signRaw(bytes)); }

} // namespace tarvikvx::testsupport
