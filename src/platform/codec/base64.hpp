#pragma once

// Base64 of the API: the standard alphabet (RFC 4648 section 4) with padding. Decoding skips CR and
// LF anywhere in the text, because browsers and mail-style encoders wrap long base64 lines; every
// other character outside the alphabet, a missing or misplaced "=", or a length that is not a whole
// number of quanta is an error. Unused bits in the last quantum are not checked.
//
//   std::string text = base64Encode(bytes);
//   Result<std::string> bytes = base64Decode(text);
//   Status s = base64DecodeInPlace(buffer);   // buffer now holds the bytes

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvikvx::platform::codec {

std::size_t base64EncodedSize(std::size_t byteCount) noexcept;

std::string base64Encode(std::span<const unsigned char> bytes);
std::string base64Encode(std::string_view bytes);

Result<std::string> base64Decode(std::string_view text);

// Decodes text into its own storage (the output never overtakes the input), so a large document is
// held once. On failure the contents of text are unspecified.
Status base64DecodeInPlace(std::string& text);

} // namespace tarvikvx::platform::codec
