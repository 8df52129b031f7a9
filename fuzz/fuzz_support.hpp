#pragma once

// What the harnesses that sign share: a signing key and certificate made once per process (so no
// key material lives in the tree). Reaches the cades library; harnesses that only read use
// fuzz_data.hpp.

#include <span>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cades/certificate.hpp"
#include "cades/software_signer.hpp"
#include "fuzz_data.hpp"
#include "platform/crypto/ossl.hpp"

namespace tarvikvx::fuzz {

// A P-256 key and a self-signed certificate for it.
struct SigningIdentity {
    platform::crypto::EvpPkeyPtr key;
    cades::Certificate certificate;
};

inline SigningIdentity makeSigningIdentity()
{
    platform::crypto::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    platform::crypto::X509Ptr cert(X509_new());
    if (!key || !cert)
        setupFailed("key generation failed");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Fuzz İmzacı"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("12345678901"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        setupFailed("certificate signing failed");
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0)
        setupFailed("certificate encoding failed");
    auto certificate = cades::Certificate::fromDer(std::span<const unsigned char>(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    if (!certificate)
        setupFailed("certificate not accepted");
    return {std::move(key), std::move(*certificate)};
}

inline cades::SoftwareSigner makeSigner(const SigningIdentity& identity)
{
    EVP_PKEY_up_ref(identity.key.get());
    auto signer = cades::SoftwareSigner::create(platform::crypto::EvpPkeyPtr(identity.key.get()));
    if (!signer)
        setupFailed("software signer refused the key");
    return std::move(*signer);
}

} // namespace tarvikvx::fuzz
