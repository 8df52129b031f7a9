#pragma once

// DER element framing: reading one element without decoding its content, splitting a run of
// elements, and wrapping content in a tag and a minimal definite length. Elements are kept as views
// into the caller's bytes, so raw encodings can be carried over untouched.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.hpp"

namespace tarvikvx::platform::der {

using Bytes = std::vector<unsigned char>;
using ByteView = std::span<const unsigned char>;

namespace tag {
inline constexpr unsigned char integer = 0x02;
inline constexpr unsigned char octetString = 0x04;
inline constexpr unsigned char null = 0x05;
inline constexpr unsigned char oid = 0x06;
inline constexpr unsigned char utcTime = 0x17;
inline constexpr unsigned char generalizedTime = 0x18;
inline constexpr unsigned char sequence = 0x30;
inline constexpr unsigned char set = 0x31;
// [n] constructed: A0 + n (n below 31).
constexpr unsigned char context(unsigned n) { return static_cast<unsigned char>(0xA0 | n); }
} // namespace tag

// One element as it stands in the input.
struct Element {
    unsigned char tag = 0;   // the first identifier byte (class, constructed bit, low tag number bits)
    size_t headerLength = 0; // identifier and length bytes
    ByteView content;        // the content octets
    ByteView raw;            // the complete encoding: header and content

    bool constructed() const noexcept { return (tag & 0x20) != 0; }
};

// How strictly a definite length is read. `minimal` is DER; `definite` also takes the longer
// length forms that BER allows (a certificate issued by an old card keeps them, and its bytes must be
// carried as they are). Indefinite lengths are refused either way.
enum class Lengths : unsigned char { minimal, definite };

// The first element of `input`; bytes after it are not looked at. Rejects truncated input,
// indefinite lengths, lengths of more than 8 bytes and, under `minimal`, lengths that are not minimal.
Result<Element> readElement(ByteView input, Lengths lengths = Lengths::minimal);

// Every element of `input` in order, which must be used up exactly. Empty input gives an empty list.
Result<std::vector<Element>> splitASN1Elements(ByteView input, Lengths lengths = Lengths::minimal);

// Reads the elements of a constructed element's content one after the other.
class Reader {
public:
    explicit Reader(ByteView input, Lengths lengths = Lengths::minimal) : rest_(input), lengths_(lengths) {}

    bool empty() const noexcept { return rest_.empty(); }
    ByteView rest() const noexcept { return rest_; }

    // The next element, whatever its tag.
    Result<Element> next();
    // The next element, which must carry `expected` as its tag byte; `what` names it in the error.
    Result<Element> next(unsigned char expected, std::string_view what);
    // The next element when it carries `expected`; nothing (and nothing consumed) otherwise.
    Result<std::optional<Element>> optional(unsigned char expected);

private:
    ByteView rest_;
    Lengths lengths_;
};

// Appends a minimal definite length: one byte below 128, else 80+n and n big-endian bytes.
void appendLength(Bytes& out, size_t length);

// tag, length, content.
Bytes wrapASN1(unsigned char tag, ByteView content);
// tag, length, and the parts concatenated.
Bytes wrapASN1(unsigned char tag, std::initializer_list<ByteView> parts);

// Appends tag, length and the parts concatenated to `out`.
void appendWrapped(Bytes& out, unsigned char tag, std::initializer_list<ByteView> parts);

} // namespace tarvikvx::platform::der
