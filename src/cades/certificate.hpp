#pragma once

// The signer's certificate as the signature file needs it: the complete DER exactly as read (it is
// embedded and hashed as it stands), the issuer Name bytes exactly as they stand inside it (copied
// into the signer identifier and signing-certificate-v2) and the serial number.

#include <memory>
#include <span>
#include <vector>

#include <openssl/x509.h>

#include "platform/der/der.hpp"
#include "platform/error.hpp"

namespace tarvikvx::cades {

class Certificate {
public:
    // Parses a certificate from its encoding (DER, or BER with definite lengths as some cards hold
    // it). The bytes are kept exactly as given: they are embedded and hashed as they stand.
    static platform::Result<Certificate> fromDer(std::span<const unsigned char> der);
    // From a parsed certificate, re-encoded by OpenSSL (minimal lengths). Only for certificates that
    // exist as parsed objects alone; a card's certificate goes through fromDer with its own bytes.
    static platform::Result<Certificate> fromX509(X509* cert);

    std::span<const unsigned char> der() const { return der_; }
    std::span<const unsigned char> issuer() const { return std::span(der_).subspan(issuerOffset_, issuerLength_); }
    // The serial number as minimal big-endian two's complement bytes.
    std::span<const unsigned char> serial() const { return serial_; }
    X509* x509() const { return x509_.get(); }

private:
    Certificate() = default;

    std::vector<unsigned char> der_;
    size_t issuerOffset_ = 0;
    size_t issuerLength_ = 0;
    std::vector<unsigned char> serial_;
    std::shared_ptr<X509> x509_;
};

// The issuer Name element and the normalized serial of a DER certificate, read without decoding
// anything else; views into `der`.
struct CertificateIds {
    platform::der::ByteView issuer;
    platform::der::Bytes serial;
};
platform::Result<CertificateIds> readCertificateIds(platform::der::ByteView der);

} // namespace tarvikvx::cades
