#pragma once

// Hexadecimal: lower-case on output; either case accepted on input.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarvikvx::platform::codec {

// The value of one hexadecimal digit (either case), or -1.
int hexDigitValue(int c) noexcept;

std::string hexEncode(std::span<const unsigned char> bytes);
std::string hexEncode(std::string_view bytes);

// An odd length or a character outside 0-9, a-f, A-F is an error.
Result<std::vector<unsigned char>> hexDecode(std::string_view text);

} // namespace tarvikvx::platform::codec
