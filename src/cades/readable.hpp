#pragma once

// Whether a CMS reader can take an existing signed-data file apart. Co-signing carries the other
// signers' bytes into the new file unchanged, so a file that OpenSSL's CMS reader refuses would come
// back as a co-signed file that nobody can verify.
//
// The check walks the encoding along the ASN.1 of signed data and certificates (RFC 5652, RFC 5280)
// and applies the content rules of OpenSSL's reader (minimal INTEGERs, well-formed OBJECT IDENTIFIERs,
// BOOLEAN and NULL lengths, BIT STRING padding, BMPString/UniversalString lengths, Name text that turns
// into UTF-8), without building any objects. It refuses at least what that reader refuses, and also
// a few BER forms that reader takes but no signer writes (indefinite lengths, high tag numbers,
// universal tag 0).

#include "platform/der/der.hpp"
#include "platform/error.hpp"

namespace tarvikvx::cades {

// `file` as given to co-signing (bytes after the ContentInfo are not looked at); a plain error names
// the first fault.
platform::Status checkReadableStructure(platform::der::ByteView file);

} // namespace tarvikvx::cades
