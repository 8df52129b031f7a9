/*
 * Parses one header into an Element whose content and raw views point into the input. Splitting a
 * run and the Reader's sequential reads build on this by advancing a view past each element's raw
 * size. Encoding goes the other way: appendLength writes the shortest definite length, and the
 * wrap functions put a tag and a length before the concatenated parts.
 */
#include "platform/der/der.hpp"

#include <fmt/format.h>

namespace tarvikvx::platform::der {

Result<Element> readElement(ByteView input, Lengths lengths)
{
    if (input.empty())
        return fail("asn1: no element");
    size_t pos = 1;
    if ((input[0] & 0x1F) == 0x1F) {
        // High tag number form: base-128 continuation bytes. Kept for completeness; nothing we
        // read uses it, but a certificate list may carry an element that does.
        for (;;) {
            if (pos >= input.size())
                return fail("asn1: truncated tag");
            // A first tag-number byte of 0x80 contributes only leading zero bits.
            if (pos == 1 && input[pos] == 0x80)
                return fail("asn1: non-minimal tag");
            if ((input[pos++] & 0x80) == 0)
                break;
            // Because the check follows each continuation byte, at most six tag-number bytes are
            // accepted.
            if (pos > 6)
                return fail("asn1: tag number too large");
        }
    }
    if (pos >= input.size())
        return fail("asn1: truncated length");
    const unsigned char first = input[pos++];
    size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        // Long form: the low seven bits count the length bytes, so 0x82 0x01 0x2C gives 300.
        const size_t n = first & 0x7F;
        if (n == 0)
            return fail("asn1: indefinite length");
        if (n > 8)
            return fail("asn1: length too long");
        if (input.size() - pos < n)
            return fail("asn1: truncated length");
        // Under minimal, a leading zero length byte, or a long form for a value below 128, could
        // have been written shorter and is refused.
        if (lengths == Lengths::minimal && input[pos] == 0)
            return fail("asn1: non-minimal length");
        for (size_t i = 0; i < n; ++i)
            length = (length << 8) | input[pos++];
        if (lengths == Lengths::minimal && length < 0x80)
            return fail("asn1: non-minimal length");
    }
    // Compared against the remaining count rather than against pos + length, which could wrap
    // around for an 8-byte length.
    if (length > input.size() - pos)
        return fail(fmt::format("asn1: element of {} bytes exceeds the {} bytes left", length, input.size() - pos));
    Element e;
    e.tag = input[0];
    e.headerLength = pos;
    e.content = input.subspan(pos, length);
    e.raw = input.subspan(0, pos + length);
    return e;
}

Result<std::vector<Element>> splitASN1Elements(ByteView input, Lengths lengths)
{
    std::vector<Element> out;
    while (!input.empty()) {
        Element e = TRY(readElement(input, lengths));
        // Truncated trailing bytes make readElement fail, so the run must end exactly on an
        // element boundary.
        input = input.subspan(e.raw.size());
        out.push_back(e);
    }
    return out;
}

Result<Element> Reader::next()
{
    Element e = TRY(readElement(rest_, lengths_));
    rest_ = rest_.subspan(e.raw.size());
    return e;
}

Result<Element> Reader::next(unsigned char expected, std::string_view what)
{
    if (rest_.empty())
        return fail(fmt::format("asn1: {} missing", what));
    // A wrong tag is reported as such even when the rest of the element would not parse.
    if (rest_[0] != expected)
        return fail(fmt::format("asn1: {}: tag {:02X}, want {:02X}", what, rest_[0], expected));
    auto e = next();
    if (!e)
        return fail(Error::wrap(what, e.error()));
    return e;
}

Result<std::optional<Element>> Reader::optional(unsigned char expected)
{
    // A matching tag whose element does not parse is an error, not an absent element.
    if (rest_.empty() || rest_[0] != expected)
        return std::optional<Element>{};
    Element e = TRY(next());
    return std::optional<Element>{e};
}

void appendLength(Bytes& out, size_t length)
{
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned n = 0;
    // Counts the significant bytes: 200 needs one, giving 0x81 0xC8.
    for (size_t v = length; v != 0; v >>= 8)
        ++n;
    out.push_back(static_cast<unsigned char>(0x80 | n));
    for (unsigned i = n; i-- > 0;)
        out.push_back(static_cast<unsigned char>(length >> (8 * i)));
}

void appendWrapped(Bytes& out, unsigned char tag, std::initializer_list<ByteView> parts)
{
    size_t length = 0;
    for (ByteView p : parts)
        length += p.size();
    // One tag byte plus at most nine length bytes (0x88 and eight more) before the content.
    out.reserve(out.size() + 1 + 9 + length);
    out.push_back(tag);
    appendLength(out, length);
    for (ByteView p : parts)
        out.insert(out.end(), p.begin(), p.end());
}

Bytes wrapASN1(unsigned char tag, std::initializer_list<ByteView> parts)
{
    Bytes out;
    appendWrapped(out, tag, parts);
    return out;
}

Bytes wrapASN1(unsigned char tag, ByteView content) { return wrapASN1(tag, {content}); }

} // namespace tarvikvx::platform::der
