#pragma once

// Bytes from the system's cryptographic random source (OpenSSL's DRBG, seeded by the kernel).

#include <cstddef>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace tarvikvx::platform::crypto {

// Fills the buffer; fails only when the random source does.
Status randomBytes(std::span<unsigned char> out);

// n random bytes as 2n lower-case hexadecimal characters, high half of each byte first.
Result<std::string> randomHex(std::size_t n);

} // namespace tarvikvx::platform::crypto
