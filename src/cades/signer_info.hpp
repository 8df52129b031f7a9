#pragma once

// The parts of a signature file that one signer contributes, shared by fresh signing and co-signing.

#include <span>

#include "cades/sign.hpp"
#include "platform/der/der.hpp"

namespace tarvikvx::cades {

// SHA-256 of `data`.
std::array<unsigned char, 32> sha256(std::span<const unsigned char> data);

// AlgorithmIdentifier of id-sha256 without parameters.
platform::der::Bytes sha256AlgorithmIdentifier();

// The four signed attributes, sorted as a DER SET OF, concatenated (the content of signedAttrs).
platform::Result<platform::der::Bytes> signedAttributes(std::span<const unsigned char, 32> contentDigest,
                                                        const Certificate& certificate,
                                                        std::chrono::system_clock::time_point signingTime);

// The complete SignerInfo of `certificate`'s holder over content with the given SHA-256 digest.
// Uses the signer once. Errors are "add signer: <cause>".
platform::Result<platform::der::Bytes> buildSignerInfo(std::span<const unsigned char, 32> contentDigest,
                                                       const Certificate& certificate, Signer& signer,
                                                       const Clock& clock);

// ContentInfo { id-signedData, [0] SignedData } from its parts; every part but `version`,
// `certificates` and `signerInfos` is a complete element (crls may be empty to leave it out).
struct SignedDataParts {
    std::int64_t version = 1;
    std::span<const unsigned char> digestAlgorithms;          // complete SET
    std::span<const unsigned char> encapContentInfo;          // complete SEQUENCE
    std::vector<std::span<const unsigned char>> certificates; // elements, wrapped as [0]
    std::span<const unsigned char> crls;                      // complete [1] element or empty
    std::vector<std::span<const unsigned char>> signerInfos;  // elements, wrapped as SET
};
platform::der::Bytes encodeSignedData(const SignedDataParts& parts);

} // namespace tarvikvx::cades
