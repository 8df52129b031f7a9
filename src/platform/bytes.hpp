#pragma once

// Small views over bytes shared by the code that hands text to byte-oriented APIs.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

namespace tarvikvx::platform {

// Sizes written as 64 * KiB are computed in std::size_t from the start.
inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

// The bytes of a text, without copying.
inline std::span<const unsigned char> bytesOf(std::string_view s) noexcept
{
    return std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Same length and same bytes.
inline bool equalBytes(std::span<const unsigned char> a, std::span<const unsigned char> b) noexcept
{
    return std::ranges::equal(a, b);
}

} // namespace tarvikvx::platform
