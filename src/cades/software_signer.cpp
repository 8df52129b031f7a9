/*
 * Signs with an OpenSSL private key held in memory, and hands out only a separately decoded public
 * key, as a token would. create checks the key type and copies the public half by encoding it as
 * SubjectPublicKeyInfo and decoding it again; fromPem reads a PEM key and goes through create.
 * Sign counts every call and then takes one of two OpenSSL paths. Ed25519 gets a one-shot message
 * signature, while RSA and EC get a digest signature that accepts only a 32-byte SHA-256 digest.
 */
#include "cades/software_signer.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace tarvikvx::cades {

namespace crypto = platform::crypto;
using platform::fail;
using platform::Result;

Result<SoftwareSigner> SoftwareSigner::create(crypto::EvpPkeyPtr privateKey)
{
    if (!privateKey)
        return fail("software signer: no key");
    const int id = EVP_PKEY_get_base_id(privateKey.get());
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519)
        return fail("software signer: unsupported key type");
    // Public hands out the public half only, as a token would.
    unsigned char* der = nullptr;
    // i2d_PUBKEY allocates der. It is freed right after decoding, whether d2i succeeded or not.
    const int len = i2d_PUBKEY(privateKey.get(), &der);
    if (len <= 0)
        return fail(crypto::opensslError("software signer: public key"));
    const unsigned char* p = der;
    // d2i advances p, which is why the original der pointer is kept for OPENSSL_free.
    crypto::EvpPkeyPtr pub(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(der);
    if (!pub)
        return fail(crypto::opensslError("software signer: public key"));
    return SoftwareSigner(std::move(privateKey), std::move(pub));
}

Result<SoftwareSigner> SoftwareSigner::fromPem(std::string_view pem)
{
    // The memory BIO reads the string in place, without copying it.
    crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return fail(crypto::opensslError("software signer: BIO"));
    crypto::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return fail(crypto::opensslError("software signer: read PEM key"));
    return create(std::move(key));
}

Result<std::vector<unsigned char>> SoftwareSigner::Sign(std::span<const unsigned char> digest,
                                                        std::string_view hashName)
{
    // Counted before any check, so a refused call still raises the count.
    ++signCount_;
    const int id = EVP_PKEY_get_base_id(private_.get());
    std::vector<unsigned char> sig;
    size_t sigLen = 0;
    // Ed25519 uses EVP_DigestSign in one shot. The first call, with a null buffer, only reports
    // the length.
    if (id == EVP_PKEY_ED25519) {
        if (!hashName.empty())
            return fail(fmt::format("software signer: Ed25519 signs the message itself, not a {} digest", hashName));
        crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &sigLen, digest.data(), digest.size()) != 1)
            return fail(crypto::opensslError("software signer: sign init"));
        sig.resize(sigLen);
        if (EVP_DigestSign(ctx.get(), sig.data(), &sigLen, digest.data(), digest.size()) != 1)
            return fail(crypto::opensslError("software signer: sign"));
        sig.resize(sigLen);
        return sig;
    }
    // Every digest that is not SHA-256 of exactly 32 bytes is refused before the key is touched.
    if (hashName != "SHA-256" || digest.size() != 32)
        return fail(fmt::format("software signer: unsupported digest \"{}\" of {} bytes", hashName, digest.size()));
    crypto::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(private_.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1)
        return fail(crypto::opensslError("software signer: sign init"));
    // PKCS #1 v1.5 over the DigestInfo for RSA; the digest algorithm names the DigestInfo.
    if (id == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return fail(crypto::opensslError("software signer: padding"));
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return fail(crypto::opensslError("software signer: digest"));
    // The length query gives a maximum, and an ECDSA DER signature can come out shorter. That is
    // why the vector is resized again after signing.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, digest.data(), digest.size()) != 1)
        return fail(crypto::opensslError("software signer: sign"));
    sig.resize(sigLen);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, digest.data(), digest.size()) != 1)
        return fail(crypto::opensslError("software signer: sign"));
    sig.resize(sigLen);
    return sig;
}

} // namespace tarvikvx::cades
