// Certificates from cards and from signature files are rendered as text for the answers. Any DER
// certificate (or bare Name) must render without faults, whatever its attribute types, string types
// and lengths.

#include <cstddef>
#include <cstdint>

#include <openssl/x509.h>

#include "dn/dn.hpp"
#include "platform/crypto/ossl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const unsigned char* p = data;
    tarvikvx::platform::crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (cert) {
        (void)tarvikvx::distinguishedNameText(X509_get_subject_name(cert.get()));
        (void)tarvikvx::distinguishedNameText(X509_get_issuer_name(cert.get()));
        (void)tarvikvx::serialNumberText(cert.get());
        (void)tarvikvx::utcTimeText(X509_get0_notBefore(cert.get()));
        (void)tarvikvx::utcTimeText(X509_get0_notAfter(cert.get()));
        return 0;
    }
    // Not a certificate: the same bytes as a bare Name reach the renderer with fewer checks in front.
    p = data;
    if (X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(size))) {
        (void)tarvikvx::distinguishedNameText(name);
        X509_NAME_free(name);
    }
    return 0;
}
