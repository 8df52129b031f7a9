#pragma once

// Ed25519 signature verification (RFC 8032, plain Ed25519: no context, no pre-hashing).

#include <span>

namespace tarvikvx::platform::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// True only when the key is 32 bytes, the signature 64 bytes and it is valid for the message.
bool ed25519Verify(std::span<const unsigned char> publicKey, std::span<const unsigned char> signature,
                   std::span<const unsigned char> message) noexcept;

} // namespace tarvikvx::platform::crypto
