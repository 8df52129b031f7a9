/*
 * Converts between bytes and hexadecimal text. Encoding looks up two lower-case digits per byte in
 * a table. Decoding maps each pair of characters through hexDigitValue, which url.cpp also uses
 * for percent escapes.
 */
#include "platform/codec/hex.hpp"

#include <fmt/format.h>

namespace tarvikvx::platform::codec {

namespace {

// Indexed by a 4-bit value from 0 to 15, so the trailing NUL is never read.
constexpr char kDigits[] = "0123456789abcdef";

} // namespace

int hexDigitValue(int c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string hexEncode(std::span<const unsigned char> bytes)
{
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high nibble comes first, so 0xA5 gives "a5".
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return out;
}

std::string hexEncode(std::string_view bytes)
{
    return hexEncode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Result<std::vector<unsigned char>> hexDecode(std::string_view text)
{
    if (text.size() % 2 != 0)
        return fail("encoding/hex: odd length hex string");
    std::vector<unsigned char> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexDigitValue(static_cast<unsigned char>(text[2 * i]));
        const int lo = hexDigitValue(static_cast<unsigned char>(text[2 * i + 1]));
        if (hi < 0 || lo < 0) {
            // Reports the first bad character of the pair, as an offset into text rather than into
            // the output: for "0g" the offset is 1.
            const std::size_t at = hi < 0 ? 2 * i : 2 * i + 1;
            return fail(fmt::format("encoding/hex: invalid byte at offset {}", at));
        }
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

} // namespace tarvikvx::platform::codec
