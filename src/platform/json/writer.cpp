/*
 * Writes JSON text into one growing string. appendQuoted escapes strings byte by byte, checking
 * UTF-8 as it goes. JsonWriter appends tokens, and beforeValue decides where commas go from the
 * hasElement_ stack and the afterKey_ flag. The writer does not check that calls nest correctly or
 * that keys appear only in objects: the order of begin, key, value and end calls shapes the
 * document, and finish() hands over the text.
 */
#include "platform/json/writer.hpp"

#include <charconv>

namespace tarvikvx::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code)
{
    out += "\\u";
    out += kHex[(code >> 12) & 0xF];
    out += kHex[(code >> 8) & 0xF];
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // cont checks bounds, so a sequence cut off by the end of s counts as invalid.
    const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Leads C0 and C1 fall through to 0, since they could only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2))
            return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0)
            return 0; // overlong
        if (c == 0xED && c1 > 0x9F)
            return 0; // surrogate
        return 3;
    }
    // F0 needs a second byte of at least 0x90, and F4 one of at most 0x8F, which keeps values
    // within U+10FFFF. Leads from F5 up and stray continuation bytes return 0.
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3))
            return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90)
            return 0;
        if (c == 0xF4 && c1 > 0x8F)
            return 0;
        return 4;
    }
    return 0;
}

} // namespace

void appendQuoted(std::string& out, std::string_view s)
{
    // Only a lower bound, since escapes can make the output longer.
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                appendUnicodeEscape(out, c);
                break;
            default:
                if (c < 0x20)
                    appendUnicodeEscape(out, c);
                else
                    out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8SequenceLength(s, i);
        // Each invalid byte is replaced on its own and the scan resumes at the next one, so the
        // continuation bytes of a broken sequence each give a replacement too.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript: escape them like the other unsafe characters.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // The mask 0xFE matches third bytes A8 and A9, and the low bit picks 2028 or 2029.
            appendUnicodeEscape(out, 0x2028u | (static_cast<unsigned char>(s[i + 2]) & 1u));
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

void JsonWriter::beforeValue()
{
    // A value right after key() needs no comma, because the key already took its place in the
    // list.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // At top level nothing is added. Inside a container every element but the first gets a comma,
    // as in {"a":1,"b":2}.
    if (!hasElement_.empty()) {
        if (hasElement_.back())
            out_ += ',';
        hasElement_.back() = true;
    }
}

JsonWriter& JsonWriter::beginObject()
{
    beforeValue();
    out_ += '{';
    hasElement_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endObject()
{
    // A closing bracket never needs a comma, so beforeValue is not called.
    out_ += '}';
    hasElement_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::beginArray()
{
    beforeValue();
    out_ += '[';
    hasElement_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endArray()
{
    out_ += ']';
    hasElement_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    // Keys count as the object's elements, which puts the comma before a key rather than before
    // its value.
    beforeValue();
    appendQuoted(out_, name);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s)
{
    beforeValue();
    appendQuoted(out_, s);
    return *this;
}

JsonWriter& JsonWriter::value(bool b)
{
    beforeValue();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::value(long long v)
{
    beforeValue();
    // 24 bytes hold any 64-bit value (at most 20 characters), so to_chars cannot run out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::value(unsigned long long v)
{
    beforeValue();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::null()
{
    beforeValue();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view encoded)
{
    // Only comma placement is handled; the text goes in unchecked.
    beforeValue();
    out_.append(encoded);
    return *this;
}

std::string JsonWriter::finish(bool lineFeed)
{
    if (lineFeed)
        out_ += '\n';
    // The nesting state is reset and the text is moved out.
    hasElement_.clear();
    afterKey_ = false;
    return std::move(out_);
}

} // namespace tarvikvx::platform::json
