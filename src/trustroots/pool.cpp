/*
 * Keeps certificates in a Storage that copies of a CertPool share until one of them adds a
 * certificate. On first request it builds an OpenSSL trust store from them. add writes only to a
 * Storage that no other pool holds and that has no store yet. trustStore builds the store once per
 * Storage.
 */
#include "trustroots/pool.hpp"

#include <mutex>

#include "platform/crypto/ossl.hpp"

namespace tarvikvx::trustroots {

using platform::crypto::X509Ptr;
using platform::crypto::X509StorePtr;

struct CertPool::Storage {
    std::vector<X509Ptr> certs;
    mutable std::once_flag storeOnce;
    mutable X509StorePtr store;
    mutable bool storeBuilt = false;

    Storage() = default;
    // A copy takes its own reference to each certificate and starts with no store and its once
    // flag unset, so it builds its own store when asked.
    Storage(const Storage& other)
    {
        certs.reserve(other.certs.size());
        for (const X509Ptr& c : other.certs) {
            X509_up_ref(c.get());
            certs.emplace_back(c.get());
        }
    }
};

CertPool::CertPool() : storage_(std::make_shared<Storage>()) {}

bool CertPool::add(X509* cert)
{
    // Duplicates are checked before any copy is made, so a refused add never detaches shared
    // storage.
    if (cert == nullptr || contains(cert))
        return false;
    // Copy on write: other holders of this storage keep seeing the pool as it was, and a trust
    // store already built for the old contents is never changed under its users.
    if (storage_.use_count() > 1 || storage_->storeBuilt)
        storage_ = std::make_shared<Storage>(*storage_);
    X509_up_ref(cert);
    storage_->certs.emplace_back(cert);
    return true;
}

std::size_t CertPool::size() const noexcept { return storage_->certs.size(); }

// i must be below size(). Otherwise vector::at throws, and a throw out of a noexcept function ends
// the program.
X509* CertPool::at(std::size_t i) const noexcept { return storage_->certs.at(i).get(); }

// A linear scan with X509_cmp, so adding n certificates one by one takes a quadratic number of
// comparisons.
bool CertPool::contains(X509* cert) const noexcept
{
    for (const X509Ptr& c : storage_->certs) {
        if (X509_cmp(c.get(), cert) == 0)
            return true;
    }
    return false;
}

X509_STORE* CertPool::trustStore() const
{
    Storage& s = *storage_;
    std::call_once(s.storeOnce, [&s] {
        X509StorePtr store(X509_STORE_new());
        // When no store can be made, storeBuilt is still set, and the null store is returned to
        // this caller and every later one on this Storage.
        if (!store) {
            s.storeBuilt = true;
            return;
        }
        for (const X509Ptr& c : s.certs)
            X509_STORE_add_cert(store.get(), c.get());
        s.store = std::move(store);
        s.storeBuilt = true;
    });
    return s.store.get();
}

} // namespace tarvikvx::trustroots
