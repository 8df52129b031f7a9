#pragma once

// A shallow reader of existing signature files for co-signing: every element is kept as a view of
// its raw encoding and is never re-encoded, so the other signers' bytes survive unchanged.

#include <optional>
#include <span>
#include <vector>

#include "platform/der/der.hpp"
#include "platform/error.hpp"

namespace tarvikvx::cades {

struct cmsContentInfo {
    platform::der::ByteView ContentType; // OID element
    platform::der::Element Content;      // the [0] EXPLICIT element
};

struct cmsSignedData {
    std::int64_t Version = 0;
    platform::der::Element DigestAlgorithms;
    platform::der::Element EncapContentInfo;
    std::optional<platform::der::Element> Certificates; // [0]
    std::optional<platform::der::Element> CRLs;         // [1]
    platform::der::Element SignerInfos;
};

struct cmsIssuerAndSerial {
    platform::der::ByteView Issuer; // raw Name
    platform::der::Bytes Serial;    // normalized two's complement
};

struct cmsSignerInfo {
    std::int64_t Version = 0;
    cmsIssuerAndSerial IssuerAndSerial;
    platform::der::Element DigestAlgorithm;
    std::optional<platform::der::Element> SignedAttrs; // [0]
    platform::der::Element SignatureAlgorithm;
    platform::der::ByteView Signature;                   // octet string content
    std::optional<platform::der::Element> UnsignedAttrs; // [1]
};

struct cmsAttribute {
    platform::der::ByteView Type;  // OID element
    platform::der::Element Values; // SET
};

// A signed-data file cut into its parts, with its SignerInfos split.
struct ShallowSignedData {
    cmsSignedData SignedData;
    std::vector<platform::der::Element> SignerInfos;
};

// Plain errors with technical text; the caller decides what they mean to the user.
platform::Result<cmsContentInfo> parseContentInfo(platform::der::ByteView bytes);
platform::Result<cmsSignedData> parseSignedData(platform::der::ByteView bytes);
platform::Result<ShallowSignedData> parseSignedDataShallow(platform::der::ByteView file);
platform::Result<cmsSignerInfo> parseSignerInfo(platform::der::ByteView bytes);
platform::Result<cmsAttribute> parseAttribute(platform::der::ByteView bytes);

// The content of the messageDigest attribute of a SignerInfo, from its encoding or its parsed form.
platform::Result<platform::der::ByteView> signerInfoMessageDigest(platform::der::ByteView signerInfo);
platform::Result<platform::der::ByteView> messageDigestOf(const cmsSignerInfo& signerInfo);

} // namespace tarvikvx::cades
