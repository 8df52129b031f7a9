#pragma once

// A throw-away certification authority for tests: a root (or an intermediate under it) that issues
// RSA, ECDSA P-256 and Ed25519 certificates with the extensions a signature certificate carries.
// Everything is generated in memory with OpenSSL; no key material of any real party is involved.
//
// Test support fails loudly: an OpenSSL failure throws std::runtime_error, which GoogleTest reports
// as a failure of the test that asked for the certificate.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/crypto/ossl.hpp"

namespace tarvikvx::testsupport {

namespace crypto = platform::crypto;

enum class KeyType { rsa2048, ecP256, ed25519 };

// A fresh key pair of the given type.
crypto::EvpPkeyPtr generateKey(KeyType type);

struct Issued {
    crypto::EvpPkeyPtr key; // the private key; only the public half for issueFor
    crypto::X509Ptr cert;

    std::string certPem() const;
    std::string keyPem() const; // PKCS #8 PEM; empty when only the public key is known
    std::string certDer() const;
};

struct CertOptions {
    std::string commonName;
    std::string serialNumberAttr; // subject serialNumber, left out when empty
    std::string country = "TR";   // left out when empty
    KeyType keyType = KeyType::rsa2048;
    bool isCA = false;
    std::chrono::system_clock::time_point notBefore = std::chrono::system_clock::now() - std::chrono::hours(24);
    std::chrono::system_clock::time_point notAfter = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
    const EVP_MD* signatureDigest = EVP_sha256(); // ignored when the issuer's key is Ed25519
    long long serial = 0;                         // 0 = random positive
    std::vector<std::pair<std::string, std::string>>
        extraSubject;           // {"O", "Tarvi"}, {"OU", "..."}: before serialNumber and CN
    bool nonRepudiation = true; // key usage of a leaf
};

class TestCA {
public:
    // A self-signed root.
    static TestCA create(std::string cn = "Tarvi Test Root", KeyType type = KeyType::rsa2048);

    // A certificate for a new key of options.keyType, signed by this CA (a sub-CA when options.isCA).
    Issued issue(const CertOptions& options) const;

    // A certificate for an existing public key (e.g. a key generated on a token).
    Issued issueFor(EVP_PKEY* publicKey, const CertOptions& options) const;

    // A sub-CA of this CA that can issue in turn.
    TestCA intermediate(const CertOptions& options) const;

    X509* cert() const { return cert_.get(); }
    EVP_PKEY* key() const { return key_.get(); }
    std::string certPem() const;
    std::string certDer() const;

private:
    TestCA(crypto::EvpPkeyPtr key, crypto::X509Ptr cert) : key_(std::move(key)), cert_(std::move(cert)) {}

    crypto::EvpPkeyPtr key_;
    crypto::X509Ptr cert_;
};

// PEM / DER of any certificate.
std::string toPem(X509* cert);
std::string toDer(X509* cert);

// `openssl cms -verify` of a detached signature file over `content`, with the certificate in `caPem`
// as the only trust anchor: the number of signers when it verifies, otherwise 0. The two files are
// written into `dir`.
int opensslVerifiedSigners(const std::filesystem::path& dir, std::string_view sgn, std::string_view content,
                           const std::filesystem::path& caPem);

} // namespace tarvikvx::testsupport
