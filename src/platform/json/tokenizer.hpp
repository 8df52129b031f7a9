#pragma once

// A pull tokenizer for JSON request bodies that may be far larger than what should sit in memory at
// once: it reads the source in fixed chunks and hands out one token at a time, so a caller can check
// each member as it arrives, keep only the strings it wants and skip everything else without
// building a tree.
//
//   StringSource src(body);
//   Tokenizer tok(src);
//   auto t = TRY(tok.next());             // beginObject
//   while ((t = TRY(tok.next())).kind != TokenKind::endObject) {
//       if (keyMatches(t.text, "pin")) TRY(readStringInto(tok, pin));
//       else TRY(tok.skipValue());
//   }
//
// The grammar is checked as tokens are pulled (commas, colons, nesting); object keys come out as
// string tokens with isKey set, their colon already consumed. Strings are decoded (escapes and
// surrogate pairs; a lone surrogate becomes U+FFFD); numbers are checked against the JSON grammar and
// kept as their text. Errors of the source are passed on unchanged, so a body limit stays
// recognisable to the caller.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace tarvikvx::platform::json {

// Where the tokenizer gets its bytes. read() returns 0 at the end.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// A source over bytes the caller keeps alive.
class StringSource final : public ByteSource {
public:
    explicit StringSource(std::string_view data) : data_(data) {}
    Result<std::size_t> read(std::span<char> buffer) override;

private:
    std::string_view data_;
};

enum class TokenKind : std::uint8_t {
    beginObject,
    endObject,
    beginArray,
    endArray,
    string,
    number,
    trueValue,
    falseValue,
    null,
    endOfInput, // only after the top-level value, when nothing but white space follows
};

std::string_view tokenKindName(TokenKind kind) noexcept;

struct Token {
    TokenKind kind = TokenKind::endOfInput;
    bool isKey = false;
    // Decoded string or number text. A string longer than the caller's keep limit holds only its
    // first bytes; `length` is always the full decoded length.
    std::string text;
    std::uint64_t length = 0;
};

inline constexpr std::size_t kKeepAll = std::numeric_limits<std::size_t>::max();

class Tokenizer {
public:
    static constexpr std::size_t kDefaultChunk = 256 * KiB;
    static constexpr std::size_t kMaxDepth = 10000;

    explicit Tokenizer(ByteSource& source, std::size_t chunkSize = kDefaultChunk);

    // The next token. Strings (keys included) keep at most keep bytes of their decoded text.
    Result<Token> next(std::size_t keep = kKeepAll);

    // Consumes the next value whole, whatever its shape, without keeping any of it.
    Status skipValue();
    // Consumes the rest of a value whose first token the caller has already pulled (nothing more
    // for a scalar; everything up to the matching end for an object or array).
    Status skipRest(const Token& first);

    // Inside an array or object: whether another element follows, judged by the next byte that is
    // not white space (neither the container's end nor the end of input), without consuming it. A
    // caller can so refuse an element before anything of it, or of a malformed separator, is read.
    Result<bool> more();

    // After the top-level value: succeeds only when nothing but white space is left.
    Status expectEnd();

    // Bytes taken from the source so far that the tokenizer has consumed.
    std::uint64_t offset() const noexcept { return consumed_ + pos_; }

private:
    enum class Expect : std::uint8_t { value, valueOrEndArray, keyOrEndObject, key, commaOrEnd, done };

    Result<bool> fill();     // false at the end of the source
    Result<int> peekByte();  // -1 at the end
    Result<int> skipSpace(); // the first byte that is not white space, not consumed; -1 at the end
    Result<Token> scalarOrOpen(int c, std::size_t keep);
    Status readString(Token& out, std::size_t keep);
    Status readEscape(std::string& out, std::uint64_t& length, std::size_t keep);
    Result<unsigned> readHex4();
    Status readNumber(Token& out);
    Status readLiteral(std::string_view word);
    void valueDone();
    Error syntax(std::string_view what) const;
    Error unexpectedByte(int c, std::string_view context) const;

    ByteSource& source_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t consumed_ = 0; // bytes of the source before buffer_[0]
    bool eof_ = false;
    std::vector<bool> inArray_; // one entry per open container: true for an array
    Expect expect_ = Expect::value;
};

// ASCII case-insensitive comparison of an object key with a field name: request bodies match member
// names to fields without regard to letter case.
bool keyMatches(std::string_view key, std::string_view field) noexcept;

// Typed reads of the next value into a field; null leaves the field as it is, another JSON type
// is an error.
// A string. Longer strings keep only `keep` bytes; `length` (when given) receives the full length.
Status readStringInto(Tokenizer& tok, std::string& target, std::size_t keep = kKeepAll,
                      std::uint64_t* length = nullptr);
// A non-negative integer without fraction or exponent that fits 64 bits.
Status readUnsignedInto(Tokenizer& tok, std::uint64_t& target);

} // namespace tarvikvx::platform::json
