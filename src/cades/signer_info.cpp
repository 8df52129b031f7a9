/*
 * Builds one signer's contribution to a signature file. addSigner derives the key kind from the
 * signer's public key and builds the four CAdES signed attributes with signedAttributes. It signs
 * their SET encoding, checks the signature against the certificate's own key, and encodes a
 * SignerInfo identified by issuer and serial. buildSignerInfo puts an "add signer" prefix on any
 * error, and encodeSignedData packs finished SignerInfos, certificates and the other parts into a
 * complete ContentInfo. All DER is built bottom-up by wrapping parts that are already encoded.
 */
#include "cades/signer_info.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "cades/oids.hpp"
#include "platform/crypto/ossl.hpp"
#include "platform/der/primitives.hpp"

namespace tarvikvx::cades {

namespace der = platform::der;
namespace crypto = platform::crypto;
using platform::fail;
using platform::Result;

namespace {

// The only key types signing accepts; any other type fails in keyKind before the signer is ever
// asked to sign.
enum class KeyKind { rsa, ecdsa, ed25519 };

Result<KeyKind> keyKind(EVP_PKEY* key)
{
    if (key == nullptr)
        return fail("signer has no public key");
    // Decided by base id, so a key type with an id of its own, such as RSA-PSS or Ed448, reaches
    // the default branch. The error then names the type, or "?" when OpenSSL gives no name.
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return KeyKind::rsa;
    case EVP_PKEY_EC:
        return KeyKind::ecdsa;
    case EVP_PKEY_ED25519:
        return KeyKind::ed25519;
    default:
        return fail(fmt::format("unsupported public key type {}",
                                EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "?"));
    }
}

// The OID placed alone in the signatureAlgorithm SEQUENCE; no parameters follow for any kind.
// Ed25519 breaks out so that every path ends at a return.
std::span<const unsigned char> signatureAlgorithmOid(KeyKind kind)
{
    switch (kind) {
    case KeyKind::rsa:
        return oid::kSha256WithRsa;
    case KeyKind::ecdsa:
        return oid::kEcdsaWithSha256;
    case KeyKind::ed25519:
        break;
    }
    return oid::kEd25519;
}

// A signature that the certificate's key does not accept would make a file that every verifier
// rejects, yet the user would be told that signing worked: a token whose first key is not the
// certificate's key, or a faulty driver, must fail here instead.
Result<bool> matchesCertificate(const Certificate& certificate, KeyKind kind, std::span<const unsigned char> toBeSigned,
                                std::span<const unsigned char> digest, std::span<const unsigned char> signature)
{
    EVP_PKEY* key = X509_get0_pubkey(certificate.x509());
    if (key == nullptr)
        return fail(crypto::opensslError("certificate public key"));
    // Ed25519 verifies the whole to-be-signed message, just as addSigner asks the signer to sign
    // it, rather than a digest.
    if (kind == KeyKind::ed25519) {
        crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
            return fail(crypto::opensslError("verify init"));
        const int rc =
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), toBeSigned.data(), toBeSigned.size());
        // A failed verification leaves entries on OpenSSL's error queue. Clearing them keeps them
        // out of error texts built later.
        ERR_clear_error();
        // Any other result, whether 0 for a bad signature or negative for an error, counts as a
        // mismatch rather than a failure.
        return rc == 1;
    }
    crypto::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return fail(crypto::opensslError("verify init"));
    // RSA is checked as PKCS #1 v1.5 over a DigestInfo naming SHA-256. The md is set for ECDSA as
    // well.
    if (kind == KeyKind::rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return fail(crypto::opensslError("verify padding"));
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return fail(crypto::opensslError("verify digest"));
    const int rc = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
    ERR_clear_error();
    return rc == 1;
}

// Attribute ::= SEQUENCE { type, SET { value } } with exactly one value. Both type and value are
// complete encodings.
der::Bytes attribute(std::span<const unsigned char> type, std::span<const unsigned char> value)
{
    const der::Bytes values = der::wrapASN1(der::tag::set, value);
    return der::wrapASN1(der::tag::sequence, {type, values});
}

Result<der::Bytes> addSigner(std::span<const unsigned char, 32> contentDigest, const Certificate& certificate,
                             Signer& signer, const Clock& clock)
{
    // The kind comes from the signer's key, while the check below uses the certificate's key. A
    // mismatch between the two is what matchesCertificate catches.
    const KeyKind kind = TRY(keyKind(signer.Public()));
    // clock is called once, so the attributes carry a single signing instant.
    const der::Bytes attrs = TRY(signedAttributes(contentDigest, certificate, clock()));

    // The signature covers the attributes under the universal SET tag, not the [0] they travel in.
    const der::Bytes toBeSigned = der::wrapASN1(der::tag::set, attrs);
    const std::array<unsigned char, 32> attrsDigest = sha256(toBeSigned);
    // Following the Signer contract, Ed25519 gets the whole SET encoding and an empty hash name.
    // The other kinds get its 32-byte SHA-256.
    Result<std::vector<unsigned char>> signature =
        kind == KeyKind::ed25519 ? signer.Sign(toBeSigned, "") : signer.Sign(attrsDigest, "SHA-256");
    // The signer's own error passes up unchanged; buildSignerInfo adds the "add signer" text
    // around it.
    if (!signature)
        return fail(std::move(signature.error()));
    // Each refusal names the check that failed: the user only reads that signing failed, and the log
    // is where a support request finds out why.
    if (signature->empty())
        return fail("empty signature: the signer returned no bytes");
    // A shorter RSA value is refused: for a 2048-bit key, EVP_PKEY_get_size gives 256, so a
    // 255-byte signature fails. A size of 0 or less skips this test, and longer values are left to
    // verification.
    if (kind == KeyKind::rsa) {
        const int keyBytes = EVP_PKEY_get_size(X509_get0_pubkey(certificate.x509()));
        if (keyBytes > 0 && signature->size() < static_cast<size_t>(keyBytes))
            return fail(fmt::format("short signature: {} bytes where the certificate's RSA key gives {}",
                                    signature->size(), keyBytes));
    }
    if (!TRY(matchesCertificate(certificate, kind, toBeSigned, attrsDigest, *signature)))
        return fail("wrong key: the signature does not verify with the certificate's public key");

    // Version 1 goes with issuerAndSerialNumber as the signer identifier.
    const der::Bytes version = der::encodeInteger(std::int64_t{1});
    // issuer() is placed as it is, so it must already be a complete Name encoding; parseSignerInfo
    // reads it back as a SEQUENCE.
    const der::Bytes sid =
        der::wrapASN1(der::tag::sequence, {certificate.issuer(), der::encodeInteger(certificate.serial())});
    const der::Bytes digestAlgorithm = sha256AlgorithmIdentifier();
    const der::Bytes signedAttrs = der::wrapASN1(der::tag::context(0), attrs);
    const der::Bytes signatureAlgorithm = der::wrapASN1(der::tag::sequence, signatureAlgorithmOid(kind));
    const der::Bytes signatureValue = der::encodeOctetString(*signature);
    // Fields follow SignerInfo order, and no unsignedAttrs are ever written.
    return der::wrapASN1(der::tag::sequence,
                         {version, sid, digestAlgorithm, signedAttrs, signatureAlgorithm, signatureValue});
}

} // namespace

std::array<unsigned char, 32> sha256(std::span<const unsigned char> data)
{
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    // EVP_Digest with SHA-256 cannot fail short of memory exhaustion; a zero digest would then be
    // caught by the signature check.
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// The parameters field is left out entirely rather than given as NULL.
der::Bytes sha256AlgorithmIdentifier() { return der::wrapASN1(der::tag::sequence, oid::kSha256); }

// Builds contentType (id-data), signingTime, messageDigest and signingCertificateV2. The
// ESSCertIDv2 leaves out hashAlgorithm, so its SHA-256 default applies, which matches certHash,
// the SHA-256 of the certificate's DER.
Result<der::Bytes> signedAttributes(std::span<const unsigned char, 32> contentDigest, const Certificate& certificate,
                                    std::chrono::system_clock::time_point signingTime)
{
    // encodeTime can fail; its error is returned before any hashing.
    const der::Bytes time = TRY(der::encodeTime(signingTime));

    const std::array<unsigned char, 32> certHash = sha256(certificate.der());
    // The issuer becomes a directoryName ([4]) inside a GeneralNames that holds only that one
    // name.
    const der::Bytes generalNames =
        der::wrapASN1(der::tag::sequence, der::wrapASN1(der::tag::context(4), certificate.issuer()));
    const der::Bytes issuerSerial =
        der::wrapASN1(der::tag::sequence, {generalNames, der::encodeInteger(certificate.serial())});
    const der::Bytes essCertIdV2 = der::wrapASN1(der::tag::sequence, {der::encodeOctetString(certHash), issuerSerial});
    // SigningCertificateV2 ::= SEQUENCE { SEQUENCE OF ESSCertIDv2 } with one certificate and no
    // policies.
    const der::Bytes signingCertificateV2 =
        der::wrapASN1(der::tag::sequence, der::wrapASN1(der::tag::sequence, essCertIdV2));

    std::array<der::Bytes, 4> attrs{
        attribute(oid::kContentType, oid::kData),
        attribute(oid::kSigningTime, time),
        attribute(oid::kMessageDigest, der::encodeOctetString(contentDigest)),
        attribute(oid::kSigningCertificateV2, signingCertificateV2),
    };
    // DER orders a SET OF by the complete encodings, byte by byte.
    std::sort(attrs.begin(), attrs.end());
    // Concatenated without an outer tag: addSigner wraps the result once in SET for signing and
    // once in [0] for the SignerInfo.
    der::Bytes out;
    for (const der::Bytes& a : attrs)
        out.insert(out.end(), a.begin(), a.end());
    return out;
}

Result<der::Bytes> buildSignerInfo(std::span<const unsigned char, 32> contentDigest, const Certificate& certificate,
                                   Signer& signer, const Clock& clock)
{
    Result<der::Bytes> info = addSigner(contentDigest, certificate, signer, clock);
    if (!info)
        return fail(platform::Error::wrap("add signer", std::move(info.error())));
    return info;
}

// Each certificate and SignerInfo is copied byte for byte in the order given, without sorting, so
// carried-over signers keep their place. The [0] is written even when the certificate list is
// empty, while an empty crls adds nothing.
der::Bytes encodeSignedData(const SignedDataParts& parts)
{
    der::Bytes certificates;
    der::Bytes certContent;
    for (auto c : parts.certificates)
        certContent.insert(certContent.end(), c.begin(), c.end());
    der::appendWrapped(certificates, der::tag::context(0), {certContent});

    der::Bytes infoContent;
    for (auto s : parts.signerInfos)
        infoContent.insert(infoContent.end(), s.begin(), s.end());
    const der::Bytes signerInfos = der::wrapASN1(der::tag::set, infoContent);

    const der::Bytes signedData = der::wrapASN1(der::tag::sequence,
                                                {der::encodeInteger(parts.version), parts.digestAlgorithms,
                                                 parts.encapContentInfo, certificates, parts.crls, signerInfos});
    const der::Bytes explicitContent = der::wrapASN1(der::tag::context(0), signedData);
    // oid::kSignedData is already a complete OID element and goes in as it is.
    return der::wrapASN1(der::tag::sequence, {oid::kSignedData, explicitContent});
}

} // namespace tarvikvx::cades
