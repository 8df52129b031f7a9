#pragma once

// Encoders and decoders of the few universal types that signature files need.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/der/der.hpp"

namespace tarvikvx::platform::der {

// OBJECT IDENTIFIER from its dotted form ("1.2.840.113549.1.7.2"), complete element.
Result<Bytes> encodeOid(std::string_view dotted);

// INTEGER from a big-endian two's complement value of any length (as it stands in a certificate),
// re-encoded in the minimal form. Empty input is zero.
Bytes encodeInteger(ByteView twosComplement);
Bytes encodeInteger(std::int64_t value);

// The two's complement bytes of an INTEGER's content stripped of redundant leading bytes, so that
// numerically equal integers compare equal byte for byte. Fails on empty content.
Result<Bytes> normalizeInteger(ByteView content);

// The value of an INTEGER element that fits in 64 bits.
Result<std::int64_t> decodeSmallInteger(const Element& element);

// OCTET STRING element.
Bytes encodeOctetString(ByteView content);

// UTCTime (YYMMDDhhmmssZ) for the years 1950 to 2049, GeneralizedTime (YYYYMMDDhhmmssZ) for the
// other years from 0 to 9999, truncated to the whole second. Later or earlier years fail.
Result<Bytes> encodeTime(std::chrono::system_clock::time_point when);

} // namespace tarvikvx::platform::der
