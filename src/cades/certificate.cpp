/*
 * Builds the signer Certificate from encoded bytes. fromDer copies the bytes and keeps them, has
 * OpenSSL parse them into an X509, and then walks the tbsCertificate fields itself to find the
 * issuer Name and the normalized serial. fromX509 re-encodes through OpenSSL and hands its bytes
 * to fromDer, so both ways in go through the same checks. The issuer is stored as an offset and a
 * length into der_ rather than as a view. A view into the vector would dangle once the Certificate
 * is copied or moved.
 */
#include "cades/certificate.hpp"

#include "platform/crypto/ossl.hpp"
#include "platform/der/primitives.hpp"

namespace tarvikvx::cades {

namespace der = platform::der;
using platform::fail;
using platform::Result;

// A certificate's framing is read with BER's definite lengths: cards issued long ago carry
// certificates whose lengths are not minimal, and their bytes must still be carried as they are.
Result<CertificateIds> readCertificateIds(der::ByteView bytes)
{
    // Only the framing is checked here. The outer element must be a SEQUENCE, and the optional [0]
    // version is skipped before serialNumber.
    const der::Element cert = TRY(der::readElement(bytes, der::Lengths::definite));
    if (cert.tag != der::tag::sequence)
        return fail("certificate: not a SEQUENCE");
    der::Reader outer(cert.content, der::Lengths::definite);
    const der::Element tbs = TRY(outer.next(der::tag::sequence, "tbsCertificate"));
    der::Reader r(tbs.content, der::Lengths::definite);
    (void)TRY(r.optional(der::tag::context(0))); // version
    const der::Element serial = TRY(r.next(der::tag::integer, "serialNumber"));
    (void)TRY(r.next(der::tag::sequence, "signature"));
    const der::Element issuer = TRY(r.next(der::tag::sequence, "issuer"));
    // issuer.raw keeps the whole Name element, tag and length included, as it stands in the input
    // bytes.
    return CertificateIds{issuer.raw, TRY(der::normalizeInteger(serial.content))};
}

Result<Certificate> Certificate::fromDer(std::span<const unsigned char> bytes)
{
    Certificate c;
    c.der_.assign(bytes.begin(), bytes.end());
    const der::Element whole = TRY(der::readElement(c.der_, der::Lengths::definite));
    // The copy must hold exactly one element. Without this check, bytes after the certificate
    // would be embedded and hashed along with it.
    if (whole.raw.size() != c.der_.size())
        return fail("certificate: trailing bytes after the certificate");
    // d2i_X509 advances the pointer it is given, so a local copy is passed and c.der_.data() stays
    // untouched.
    const unsigned char* p = c.der_.data();
    X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(c.der_.size()));
    if (parsed == nullptr)
        return fail(platform::crypto::opensslError("certificate: parse"));
    c.x509_ = std::shared_ptr<X509>(parsed, X509_free);
    // It reads c.der_ rather than `bytes`, so the issuer view points into the vector the
    // Certificate owns.
    const CertificateIds ids = TRY(readCertificateIds(c.der_));
    // The offset is the issuer's distance from the start of der_. issuer() rebuilds the span from
    // this offset on each call.
    c.issuerOffset_ = static_cast<size_t>(ids.issuer.data() - c.der_.data());
    c.issuerLength_ = ids.issuer.size();
    c.serial_ = ids.serial;
    return c;
}

Result<Certificate> Certificate::fromX509(X509* cert)
{
    if (cert == nullptr)
        return fail("certificate: none");
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    if (len <= 0)
        return fail(platform::crypto::opensslError("certificate: encode"));
    // The bytes are copied out of OpenSSL's buffer, so that buffer can be freed at once with
    // OPENSSL_free.
    std::vector<unsigned char> bytes(out, out + len);
    OPENSSL_free(out);
    return fromDer(bytes);
}

} // namespace tarvikvx::cades
