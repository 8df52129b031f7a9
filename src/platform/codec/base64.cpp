/*
 * Encodes and decodes base64 with the standard alphabet and "=" padding. The decoder takes its
 * character values from a 256-entry table built at compile time. A fast loop consumes clean
 * four-character groups; when a group holds a line break, padding or a bad byte, a slower path
 * gathers the next four significant characters, skipping CR and LF. Padding is required and must
 * end the text. base64Decode decodes into a new buffer, while base64DecodeInPlace overwrites its
 * input, relying on the write position never passing the read position.
 */
#include "platform/codec/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tarvikvx::platform::codec {

namespace {

// The index of each character is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: 0..63 for the alphabet, otherwise one of these marks. All marks have a bit of
// 0xC0 set, so four lookups OR-ed together tell at once whether a quantum is plain alphabet.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;
constexpr std::uint8_t kLineBreak = 0xFD;

// Every byte outside the alphabet, "=", CR and LF stays invalid, so spaces and the URL-safe "-"
// and "_" are rejected.
constexpr std::array<std::uint8_t, 256> makeTable()
{
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = i;
    t['='] = kPad;
    t['\r'] = kLineBreak;
    t['\n'] = kLineBreak;
    return t;
}

constexpr std::array<std::uint8_t, 256> kTable = makeTable();

std::uint8_t lookup(const char* in, std::size_t i) noexcept { return kTable[static_cast<unsigned char>(in[i])]; }

// The offset is the index of the offending character, or the input length when the text ends
// inside a group.
Error illegalAt(std::size_t offset) { return Error(fmt::format("illegal base64 data at input byte {}", offset)); }

// Decodes in[0, n) into out, which may be in itself: the write position never passes the read
// position, and each quantum is read before its bytes are written. Returns the decoded length.
Result<std::size_t> decode(const char* in, std::size_t n, char* out) noexcept
{
    std::size_t r = 0;
    std::size_t w = 0;
    for (;;) {
        while (r + 4 <= n) {
            const std::uint8_t a = lookup(in, r), b = lookup(in, r + 1), c = lookup(in, r + 2), d = lookup(in, r + 3);
            // On any mark the fast loop stops with r unchanged, so the slow path reads the same
            // group again.
            if ((a | b | c | d) & 0xC0)
                break;
            // Example: "TWFu" is 19, 22, 5, 46, which gives v = 0x4D616E and the bytes "Man".
            const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
            out[w] = static_cast<char>(v >> 16);
            out[w + 1] = static_cast<char>(v >> 8);
            out[w + 2] = static_cast<char>(v);
            r += 4;
            w += 3;
        }

        // A quantum interrupted by line breaks, padding or a bad character.
        std::uint8_t q[4];
        std::size_t at[4];
        int k = 0;
        while (k < 4) {
            if (r >= n) {
                // Text that ends on a group boundary, or with only line breaks left, is complete.
                if (k == 0)
                    return w;
                return std::unexpected(illegalAt(n)); // incomplete quantum: padding is required
            }
            const std::uint8_t v = lookup(in, r);
            if (v == kLineBreak) {
                ++r;
                continue;
            }
            if (v == kInvalid)
                return std::unexpected(illegalAt(r));
            at[k] = r;
            q[k++] = v;
            ++r;
        }
        // Padding in either of the first two places can never be valid.
        if (q[0] == kPad)
            return std::unexpected(illegalAt(at[0]));
        if (q[1] == kPad)
            return std::unexpected(illegalAt(at[1]));

        int bytes = 3;
        // "xy==" yields one byte and "xyz=" two; "xy=z" fails at the position of z.
        if (q[2] == kPad) {
            if (q[3] != kPad)
                return std::unexpected(illegalAt(at[3]));
            bytes = 1;
        } else if (q[3] == kPad) {
            bytes = 2;
        }
        const std::uint32_t v = std::uint32_t{q[0]} << 18 | std::uint32_t{q[1]} << 12 |
            std::uint32_t{bytes >= 2 ? q[2] : std::uint8_t{0}} << 6 | (bytes == 3 ? q[3] : std::uint8_t{0});
        out[w++] = static_cast<char>(v >> 16);
        if (bytes >= 2)
            out[w++] = static_cast<char>(v >> 8);
        if (bytes == 3) {
            out[w++] = static_cast<char>(v);
            // A full group that only contained line breaks lets decoding go back to the fast loop.
            continue;
        }
        // Padding ends the text; only line breaks may follow.
        for (; r < n; ++r) {
            if (lookup(in, r) != kLineBreak)
                return std::unexpected(illegalAt(r));
        }
        return w;
    }
}

} // namespace

// Example: 4 bytes give (4 + 2) / 3 * 4 = 8 characters; 0 bytes give 0.
std::size_t base64EncodedSize(std::size_t byteCount) noexcept { return (byteCount + 2) / 3 * 4; }

std::string base64Encode(std::span<const unsigned char> bytes)
{
    std::string out;
    out.resize(base64EncodedSize(bytes.size()));
    std::size_t i = 0;
    std::size_t o = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 0x3F];
        out[o++] = kAlphabet[(v >> 6) & 0x3F];
        out[o++] = kAlphabet[v & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte is written as two characters and "==", two as three characters and "=":
    // "Ma" becomes "TWE=".
    if (rest > 0) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 0x3F];
        out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out[o++] = '=';
    }
    return out;
}

std::string base64Encode(std::string_view bytes)
{
    return base64Encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Result<std::string> base64Decode(std::string_view text)
{
    std::string out;
    // Every four characters read give at most three bytes, so this is always enough; example: 8
    // characters reserve 9 bytes and write at most 6.
    out.resize(text.size() / 4 * 3 + 3);
    const std::size_t n = TRY(decode(text.data(), text.size(), out.data()));
    out.resize(n);
    return out;
}

Status base64DecodeInPlace(std::string& text)
{
    // On a decode error the text keeps its size, but its leading bytes may already be overwritten
    // with decoded data.
    const std::size_t n = TRY(decode(text.data(), text.size(), text.data()));
    text.resize(n);
    return ok();
}

} // namespace tarvikvx::platform::codec
