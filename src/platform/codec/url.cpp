/*
 * Escapes path segments byte by byte and decodes percent escapes. queryFirst splits a query on "&"
 * and then on the first "=", and runs both key and value through percentDecode with plus-as-space
 * on.
 */
#include "platform/codec/url.hpp"

#include "platform/codec/hex.hpp"

namespace tarvikvx::platform::codec {

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Bytes kept as they are; every byte not listed here, including every byte of 0x80 and above, is
// escaped.
bool keptInPathSegment(unsigned char c) noexcept
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
        return true;
    default:
        return false;
    }
}

} // namespace

std::string pathSegmentEscape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        // Unsigned, so a byte of 0x80 or above indexes the table as 128 to 255 rather than as a
        // negative char: "é" in UTF-8 (C3 A9) becomes "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        if (keptInPathSegment(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kUpperDigits[c >> 4]);
            out.push_back(kUpperDigits[c & 0x0F]);
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Needs two more characters after "%": in "%4" i + 2 equals the size, so the input is
            // refused rather than read past its end.
            if (i + 2 >= s.size())
                return std::nullopt;
            const int hi = hexDigitValue(static_cast<unsigned char>(s[i + 1]));
            const int lo = hexDigitValue(static_cast<unsigned char>(s[i + 2]));
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> queryFirst(std::string_view query, std::string_view key)
{
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Advances past this pair before it is judged, so each continue below moves on to the next
        // pair; "a=1&" leaves an empty view and ends the loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        const std::optional<std::string> k = percentDecode(pair.substr(0, eq), true);
        if (!k || *k != key)
            continue;
        std::optional<std::string> v =
            percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        // A value that fails to decode does not end the search, so a later pair with the same key
        // can still match.
        if (v)
            return v;
    }
    return std::nullopt;
}

} // namespace tarvikvx::platform::codec
