#pragma once

// An immutable-by-sharing set of certificates. Copies are cheap and share storage until one of them
// is added to, so a caller can extend its own copy of a process-wide pool without touching the original.

#include <cstddef>
#include <memory>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace tarvikvx::trustroots {

class CertPool {
public:
    CertPool();

    // Adds a certificate (the pool takes its own reference). A certificate already present, by its
    // DER encoding, is kept once; returns false then.
    bool add(X509* cert);

    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    X509* at(std::size_t i) const noexcept;
    // True when a certificate with the same DER encoding is in the pool.
    bool contains(X509* cert) const noexcept;

    // The certificates as trust anchors, built once per storage and shared read-only (OpenSSL locks
    // its lookups). Valid as long as this pool or a copy of it lives.
    X509_STORE* trustStore() const;

private:
    struct Storage;
    std::shared_ptr<Storage> storage_;
};

} // namespace tarvikvx::trustroots
