#pragma once

// Small views over bytes shared by the code that hands text to byte-oriented APIs.

#include <algorithm>
#include <span>
#include <string_view>

namespace tarvikvx::platform {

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
