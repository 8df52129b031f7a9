#pragma once

// The steps of co-signing, on the shallow view of an existing file. Errors are cades::Error values
// ("invalid_existing_sgn", "content_mismatch") as the user should see them.

#include <span>
#include <vector>

#include "cades/certificate.hpp"
#include "cades/shallow.hpp"

namespace tarvikvx::cades {

// The existing SignerInfos, each read once: its encoding (carried over unchanged) and its parts.
struct ExistingSigner {
    platform::der::ByteView raw;
    cmsSignerInfo parsed;
};
platform::Result<std::vector<ExistingSigner>>
readExistingSigners(const std::vector<platform::der::Element>& signerInfos);

// Every SignerInfo's messageDigest must be the 32-byte `contentDigest`; stops at the first that is not.
platform::Status verifyExistingDigests(const std::vector<ExistingSigner>& signers,
                                       std::span<const unsigned char, 32> contentDigest);

// The SignerInfos that are not `certificate`'s holder's (same issuer bytes, numerically equal serial).
std::vector<platform::der::ByteView> dropSignerInfosOf(const std::vector<ExistingSigner>& signers,
                                                       const Certificate& certificate);

// The existing certificates except those with `certificate`'s issuer bytes and serial; elements that
// are not certificates are kept.
platform::Result<std::vector<platform::der::ByteView>>
dropCertificatesOf(const std::optional<platform::der::Element>& certificates, const Certificate& certificate);

// The existing digest algorithms followed by each fresh one that none of them equals byte for byte,
// as a complete SET.
platform::Result<platform::der::Bytes> mergeDigestAlgorithms(platform::der::ByteView existingSetContent,
                                                             platform::der::ByteView freshSetContent);

} // namespace tarvikvx::cades
