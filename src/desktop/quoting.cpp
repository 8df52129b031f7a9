/*
 * Escapes one text for exactly one reader each: a POSIX shell word, an XML text node in a property
 * list, a desktop entry string value and a desktop Exec argument. plistText decodes the input one
 * UTF-8 sequence at a time with decodeUtf8, and turns each malformed byte, and each code point
 * that isXmlChar rejects, into U+FFFD. desktopExecArgument first builds its double-quoted form and
 * then passes the whole result through desktopString, so the string-value escapes are layered on
 * top of the Exec quoting.
 */
#include "desktop/quoting.hpp"

#include <cstdint>

namespace tarvikvx::desktop {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point; 0 when the first
// byte does not start one (overlong forms and surrogates included, as a strict decoder says).
std::size_t decodeUtf8(std::string_view s, char32_t& cp)
{
    // Bytes are read as unsigned so the masks below see 0x00 to 0xFF; b(0) is read before any size
    // check, so the caller must pass a non-empty text, as plistText does.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    // The lead byte picks the sequence length and the smallest code point that length may carry;
    // for example 0xC3 gives len 2, cp 0x03 and min 0x80.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // An overlong form (C0 80 decodes to 0, below min 0x80), a value above U+10FFFF or a surrogate
    // counts as malformed, so the caller replaces only the first byte and tries again from the
    // next.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// The Char production of XML 1.0.
bool isXmlChar(char32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
        (cp >= 0x10000 && cp <= 0x10FFFF);
}

} // namespace

std::string shellQuote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (const char c : text) {
        // Single quotes allow no escapes inside them, so an apostrophe closes the quote, is
        // written escaped, then reopens it: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string plistText(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    while (!text.empty()) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(text, cp);
        // Only the first byte is replaced and the rest get their own chance to decode, so the two
        // stray bytes 80 80 give two U+FFFD.
        if (len == 0) {
            out += kReplacement;
            text.remove_prefix(1);
            continue;
        }
        switch (cp) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        // These three are valid XML characters but are written as references, so an XML reader's
        // line-end normalization leaves them as they were.
        case '\t':
            out += "&#x9;";
            break;
        case '\n':
            out += "&#xA;";
            break;
        case '\r':
            out += "&#xD;";
            break;
        default:
            // The original bytes of the sequence are copied unchanged; other control characters,
            // U+FFFE and U+FFFF fail isXmlChar.
            if (isXmlChar(cp))
                out.append(text.substr(0, len));
            else
                out += kReplacement;
        }
        text.remove_prefix(len);
    }
    return out;
}

std::string desktopString(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            // Readers strip white space after the "=", so a leading one needs its escape.
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string desktopExecArgument(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted.push_back('\\');
        else if (c == '%')
            quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // The string-value pass doubles every backslash added above: a"b becomes "a\"b" and then
    // "a\\"b".
    return desktopString(quoted);
}

} // namespace tarvikvx::desktop
