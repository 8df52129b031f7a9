/*
 * Builds a detached single-signer SignedData and chooses between fresh signing and co-signing.
 * SignCMS hashes the content with SHA-256 and has buildSignerInfo produce the SignerInfo. It then
 * passes that SignerInfo, the SHA-256 algorithm set, an encapContentInfo holding only the data
 * type, and the signer's certificate to encodeSignedData.
 */
#include "cades/sign.hpp"

#include "cades/oids.hpp"
#include "cades/signer_info.hpp"

namespace tarvikvx::cades {

namespace der = platform::der;
using platform::Result;

// The returned Clock reads the system time on every call, not once.
Clock systemClock()
{
    return [] { return std::chrono::system_clock::now(); };
}

Result<Bytes> SignCMS(std::span<const unsigned char> content, const Certificate& certificate, Signer& signer,
                      const Clock& clock)
{
    const std::array<unsigned char, 32> digest = sha256(content);
    const der::Bytes signerInfo = TRY(buildSignerInfo(digest, certificate, signer, clock));
    const der::Bytes digestAlgorithms = der::wrapASN1(der::tag::set, sha256AlgorithmIdentifier());
    // Detached: the content type alone, no eContent.
    const der::Bytes encapContentInfo = der::wrapASN1(der::tag::sequence, oid::kData);
    // Version 1, with no CRLs and exactly one certificate and one SignerInfo.
    return encodeSignedData({.version = 1,
                             .digestAlgorithms = digestAlgorithms,
                             .encapContentInfo = encapContentInfo,
                             .certificates = {certificate.der()},
                             .crls = {},
                             .signerInfos = {signerInfo}});
}

Result<Bytes> SignOrAppend(std::span<const unsigned char> existing, std::span<const unsigned char> content,
                           const Certificate& certificate, Signer& signer, const Clock& clock)
{
    // An empty existing file means there is no one to co-sign with.
    if (existing.empty())
        return SignCMS(content, certificate, signer, clock);
    return AppendSignerCMS(existing, content, certificate, signer, clock);
}

} // namespace tarvikvx::cades
