/*
 * Implements the pull tokenizer: fill() loads bytes from a ByteSource into a chunk buffer, and
 * next() runs a state machine over expect_ and the inArray_ stack. That state machine decides
 * whether a key, a value, a comma or a closing bracket may come next. The read* helpers decode
 * strings, numbers and literals straight from the buffer, refilling it mid-token when needed.
 * skipValue and skipRest walk tokens with a depth count and keep nothing, while readStringInto and
 * readUnsignedInto turn the next token into a field value. Every error carries offset(), which
 * stays correct across refills because fill() folds consumed bytes into consumed_.
 */
#include "platform/json/tokenizer.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/codec/hex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvikvx::platform::json {

namespace {

// Multiplying kOnes by a byte value copies that byte into all eight lanes of a word; kHighs
// selects each lane's top bit, which is where the word tricks below leave their hits.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Length of the leading run of bytes that a string can hold as they are: everything but the quote,
// the backslash and control characters. Base64 documents are almost entirely such runs, so this loop
// sets the pace of the whole body: 16 bytes per step with SSE2 (every x86-64 has it), otherwise eight
// at a time with the classic "has zero byte" / "has byte below n" word tricks, which never miss a match.
std::size_t plainRun(const char* p, std::size_t n) noexcept
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    const auto special = [&](__m128i v) {
        // The compare is unsigned, so bytes 0x80 and up count as plain while bytes up to 0x1F are
        // flagged.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v); // v <= 0x1F
        return _mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control));
    };
    // Two 16-byte blocks are checked per step. movemask sets one bit per special byte, so the
    // count of trailing zeros is its index; for example a = 0 and b = 0b100000 returns i + 16 + 5.
    while (i + 32 <= n) {
        const int a = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        const int b = special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
        if ((a | b) != 0)
            return i +
                static_cast<std::size_t>(a != 0 ? __builtin_ctz(static_cast<unsigned>(a))
                                                : 16 + __builtin_ctz(static_cast<unsigned>(b)));
        i += 32;
    }
#endif
    // Covers what the SSE2 loop left, or the whole input without SSE2, eight bytes at a time.
    while (i + 8 <= n) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        const std::uint64_t q = v ^ (kOnes * '"');
        const std::uint64_t b = v ^ (kOnes * '\\');
        // A lane's high bit ends up set when that byte equals the quote, equals the backslash, or
        // is below 0x20. For bytes 0x80 and up, ~v clears the high bit. Borrows can flag a lane
        // after a real hit but never without one, so any hit only stops this loop and the byte
        // loop below finds the exact position.
        const std::uint64_t special = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((v - kOnes * 0x20) & ~v);
        if (special & kHighs)
            break;
        i += 8;
    }
    // Handles the byte-wise tail, and gives the exact stop after a word hit.
    while (i < n) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20)
            break;
        ++i;
    }
    return i;
}

bool isSpace(int c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(int c) noexcept { return c >= '0' && c <= '9'; }

// Renders a byte for error texts: printable ASCII in quotes, the single quote escaped, anything
// else as two hex digits.
std::string quoteByte(int c)
{
    if (c == '\'')
        return "'\\''";
    if (c >= 0x20 && c < 0x7F)
        return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("'\\x{:02x}'", c);
}

// Appends what fits under the keep limit; the full length is always counted.
void keepBytes(std::string& out, std::uint64_t& length, std::size_t keep, const char* data, std::size_t n)
{
    // Counting before the limit check keeps length at the full decoded size after out stops
    // growing. With keep 0 nothing is stored at all, which is how skipping reads strings.
    length += n;
    if (out.size() < keep)
        out.append(data, std::min(n, keep - out.size()));
}

// Encodes cp as UTF-8 into the kept text; for example U+00E9 gives 0xC3 0xA9, and U+1F600 takes
// the four-byte form. readEscape never passes a surrogate here.
void keepCodePoint(std::string& out, std::uint64_t& length, std::size_t keep, unsigned cp)
{
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    keepBytes(out, length, keep, buf, n);
}

constexpr unsigned kReplacement = 0xFFFD;

} // namespace

Result<std::size_t> StringSource::read(std::span<char> buffer)
{
    // Hands out as much as fits and advances the view, so once the data is used up a call returns
    // 0, which fill() treats as the end.
    const std::size_t n = std::min(buffer.size(), data_.size());
    std::memcpy(buffer.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
}

std::string_view tokenKindName(TokenKind kind) noexcept
{
    switch (kind) {
    case TokenKind::beginObject:
        return "{";
    case TokenKind::endObject:
        return "}";
    case TokenKind::beginArray:
        return "[";
    case TokenKind::endArray:
        return "]";
    case TokenKind::string:
        return "string";
    case TokenKind::number:
        return "number";
    case TokenKind::trueValue:
        return "true";
    case TokenKind::falseValue:
        return "false";
    case TokenKind::null:
        return "null";
    case TokenKind::endOfInput:
        return "end of input";
    }
    // Reached only for a value outside the named enumerators.
    return "?";
}

// The buffer is at least 16 bytes, so the six bytes readEscape waits for can always fit.
Tokenizer::Tokenizer(ByteSource& source, std::size_t chunkSize)
    : source_(source), buffer_(std::max<std::size_t>(chunkSize, 16))
{}

Error Tokenizer::syntax(std::string_view what) const
{
    return Error(fmt::format("json: {} (offset {})", what, offset()));
}

Error Tokenizer::unexpectedByte(int c, std::string_view context) const
{
    // A negative byte is the end-of-input mark from peekByte and skipSpace.
    if (c < 0)
        return syntax("unexpected end of JSON input");
    return syntax(fmt::format("invalid character {} {}", quoteByte(c), context));
}

Result<bool> Tokenizer::fill()
{
    if (eof_)
        return false;
    // Moves the unread tail to the front so the read can use the rest of the buffer. Adding pos_
    // to consumed_ keeps offset() unchanged by the move.
    if (pos_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        consumed_ += pos_;
        end_ -= pos_;
        pos_ = 0;
    }
    const std::size_t n = TRY(source_.read(std::span(buffer_.data() + end_, buffer_.size() - end_)));
    // Once the source returns 0, eof_ makes every later fill() return false without asking the
    // source again.
    if (n == 0) {
        eof_ = true;
        return false;
    }
    end_ += n;
    return true;
}

Result<int> Tokenizer::peekByte()
{
    // Bytes are returned as 0..255, so they never collide with the -1 end mark.
    if (pos_ == end_ && !TRY(fill()))
        return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
}

Result<int> Tokenizer::skipSpace()
{
    for (;;) {
        while (pos_ < end_ && isSpace(static_cast<unsigned char>(buffer_[pos_])))
            ++pos_;
        if (pos_ < end_)
            return static_cast<unsigned char>(buffer_[pos_]);
        // The buffer is refilled only when white space runs to its end, so white space across
        // chunk borders is skipped whole.
        if (!TRY(fill()))
            return -1;
    }
}

// After a complete value, nothing more may come at top level; inside a container, a comma or the
// container's end must follow.
void Tokenizer::valueDone() { expect_ = inArray_.empty() ? Expect::done : Expect::commaOrEnd; }

Result<Token> Tokenizer::next(std::size_t keep)
{
    // The byte is only peeked; each branch consumes what it accepts.
    int c = TRY(skipSpace());
    Token t;

    // Pops the container and then calls valueDone, since the closed container is itself a finished
    // value of its parent.
    const auto close = [&](TokenKind kind) -> Result<Token> {
        ++pos_;
        inArray_.pop_back();
        valueDone();
        t.kind = kind;
        return t;
    };

    switch (expect_) {
    case Expect::done:
        // endOfInput is produced only here, once the top-level value is complete.
        if (c < 0) {
            t.kind = TokenKind::endOfInput;
            return t;
        }
        return std::unexpected(unexpectedByte(c, "after top-level value"));
    case Expect::commaOrEnd: {
        // inArray_ is non-empty here, because valueDone picks commaOrEnd only while a container is
        // open.
        const bool array = inArray_.back();
        if (c == ',') {
            ++pos_;
            // After the comma, the next byte is handled below as a key or a value. So a trailing
            // comma as in [1,] reaches scalarOrOpen with ']' and fails there.
            expect_ = array ? Expect::value : Expect::key;
            c = TRY(skipSpace());
            break;
        }
        if (array && c == ']')
            return close(TokenKind::endArray);
        if (!array && c == '}')
            return close(TokenKind::endObject);
        return std::unexpected(unexpectedByte(c, array ? "after array element" : "after object key:value pair"));
    }
    case Expect::keyOrEndObject:
        if (c == '}')
            return close(TokenKind::endObject);
        // Any other byte must start a key; falling through lets the key branch report a wrong
        // byte.
        expect_ = Expect::key;
        break;
    case Expect::valueOrEndArray:
        if (c == ']')
            return close(TokenKind::endArray);
        expect_ = Expect::value;
        break;
    case Expect::key:
    case Expect::value:
        break;
    }

    // The key is read and then its colon consumed, so the caller's next pull yields the member's
    // value. For example {"a":1} gives beginObject, key "a", number 1, endObject.
    if (expect_ == Expect::key) {
        if (c != '"')
            return std::unexpected(unexpectedByte(c, "looking for beginning of object key string"));
        TRY(readString(t, keep));
        t.kind = TokenKind::string;
        t.isKey = true;
        c = TRY(skipSpace());
        if (c != ':')
            return std::unexpected(unexpectedByte(c, "after object key"));
        ++pos_;
        expect_ = Expect::value;
        return t;
    }
    return scalarOrOpen(c, keep);
}

Result<bool> Tokenizer::more()
{
    // Only peeks: the comma or closing byte is left for next(), which still checks the grammar.
    const int c = TRY(skipSpace());
    return c >= 0 && c != ']' && c != '}';
}

Result<Token> Tokenizer::scalarOrOpen(int c, std::size_t keep)
{
    Token t;
    switch (c) {
    case '{':
    case '[':
        // Depth is checked before the push, so at most kMaxDepth containers are ever open.
        if (inArray_.size() >= kMaxDepth)
            return std::unexpected(syntax("exceeded max depth"));
        ++pos_;
        inArray_.push_back(c == '[');
        expect_ = c == '[' ? Expect::valueOrEndArray : Expect::keyOrEndObject;
        t.kind = c == '[' ? TokenKind::beginArray : TokenKind::beginObject;
        return t;
    case '"':
        TRY(readString(t, keep));
        t.kind = TokenKind::string;
        break;
    case 't':
        TRY(readLiteral("true"));
        t.kind = TokenKind::trueValue;
        break;
    case 'f':
        TRY(readLiteral("false"));
        t.kind = TokenKind::falseValue;
        break;
    case 'n':
        TRY(readLiteral("null"));
        t.kind = TokenKind::null;
        break;
    default:
        if (c == '-' || isDigit(c)) {
            TRY(readNumber(t));
            t.kind = TokenKind::number;
            break;
        }
        return std::unexpected(unexpectedByte(c, "looking for beginning of value"));
    }
    // Containers reach valueDone only when they close; scalars are complete here.
    valueDone();
    return t;
}

Status Tokenizer::readString(Token& out, std::size_t keep)
{
    // pos_ is on the quote, which next() and scalarOrOpen only peeked.
    ++pos_; // opening quote
    for (;;) {
        if (pos_ == end_ && !TRY(fill()))
            return fail(syntax("unexpected end of JSON input"));
        // Copies a whole plain run at once. If the run reaches the buffer end, the loop refills
        // and goes on, so a string may span any number of chunks.
        const std::size_t run = plainRun(buffer_.data() + pos_, end_ - pos_);
        if (run > 0) {
            keepBytes(out.text, out.length, keep, buffer_.data() + pos_, run);
            pos_ += run;
            if (pos_ == end_)
                continue;
        }
        const auto c = static_cast<unsigned char>(buffer_[pos_]);
        if (c == '"') {
            ++pos_;
            return ok();
        }
        if (c == '\\') {
            ++pos_;
            TRY(readEscape(out.text, out.length, keep));
            continue;
        }
        // Only an unescaped control byte is left here.
        return fail(unexpectedByte(c, "in string literal"));
    }
}

Result<unsigned> Tokenizer::readHex4()
{
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        // Digits are consumed one by one through peekByte, so the escape may straddle a refill;
        // for example 00e9 gives 0xE9.
        const int c = TRY(peekByte());
        const int h = codec::hexDigitValue(c);
        if (h < 0)
            return std::unexpected(unexpectedByte(c, "in \\u hexadecimal character escape"));
        ++pos_;
        v = v << 4 | static_cast<unsigned>(h);
    }
    return v;
}

Status Tokenizer::readEscape(std::string& out, std::uint64_t& length, std::size_t keep)
{
    const int c = TRY(peekByte());
    char simple = 0;
    switch (c) {
    case '"':
        simple = '"';
        break;
    case '\\':
        simple = '\\';
        break;
    case '/':
        simple = '/';
        break;
    case 'b':
        simple = '\b';
        break;
    case 'f':
        simple = '\f';
        break;
    case 'n':
        simple = '\n';
        break;
    case 'r':
        simple = '\r';
        break;
    case 't':
        simple = '\t';
        break;
    case 'u':
        break;
    default:
        return fail(unexpectedByte(c, "in string escape code"));
    }
    // Consumes the escape letter; for u, the four hex digits follow.
    ++pos_;
    if (simple != 0) {
        keepBytes(out, length, keep, &simple, 1);
        return ok();
    }

    const unsigned unit = TRY(readHex4());
    // A unit outside D800..DFFF is a whole code point on its own.
    if (unit < 0xD800 || unit > 0xDFFF) {
        keepCodePoint(out, length, keep, unit);
        return ok();
    }
    if (unit >= 0xDC00) { // a low surrogate without its high half
        keepCodePoint(out, length, keep, kReplacement);
        return ok();
    }
    // A high surrogate pairs only with an immediately following \u escape of a low surrogate. When it
    // does not, it stands alone and the following escape is decoded on its own.
    while (end_ - pos_ < 6 && TRY(fill())) {}
    if (end_ - pos_ >= 6 && buffer_[pos_] == '\\' && buffer_[pos_ + 1] == 'u') {
        unsigned low = 0;
        bool hex = true;
        for (int i = 0; i < 4 && hex; ++i) {
            const int h = codec::hexDigitValue(static_cast<unsigned char>(buffer_[pos_ + 2 + i]));
            hex = h >= 0;
            low = low << 4 | static_cast<unsigned>(h);
        }
        if (hex && low >= 0xDC00 && low <= 0xDFFF) {
            pos_ += 6;
            keepCodePoint(out, length, keep, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            return ok();
        }
    }
    keepCodePoint(out, length, keep, kReplacement);
    return ok();
}

Status Tokenizer::readNumber(Token& out)
{
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const auto take = [&](int c) {
        // Number text is always kept whole, whatever the keep limit.
        out.text += static_cast<char>(c);
        ++pos_;
    };
    int c = TRY(peekByte());
    if (c == '-') {
        take(c);
        c = TRY(peekByte());
    }
    // A leading zero is taken alone, so in 01 the 1 is left over and the next pull fails on it as
    // an unexpected byte.
    if (c == '0') {
        take(c);
        c = TRY(peekByte());
    } else if (isDigit(c)) {
        while (isDigit(c)) {
            take(c);
            c = TRY(peekByte());
        }
    } else {
        return fail(unexpectedByte(c, "in numeric literal"));
    }
    // A fraction and an exponent each need at least one digit. At the end of input c is -1, which
    // reports the end.
    if (c == '.') {
        take(c);
        c = TRY(peekByte());
        if (!isDigit(c))
            return fail(unexpectedByte(c, "after decimal point in numeric literal"));
        while (isDigit(c)) {
            take(c);
            c = TRY(peekByte());
        }
    }
    if (c == 'e' || c == 'E') {
        take(c);
        c = TRY(peekByte());
        if (c == '+' || c == '-') {
            take(c);
            c = TRY(peekByte());
        }
        if (!isDigit(c))
            return fail(unexpectedByte(c, "in exponent of numeric literal"));
        while (isDigit(c)) {
            take(c);
            c = TRY(peekByte());
        }
    }
    // For numbers, length is simply the text size.
    out.length = out.text.size();
    return ok();
}

Status Tokenizer::readLiteral(std::string_view word)
{
    // Every byte must match; a cut-off input such as nul fails with the end-of-input error.
    for (const char expected : word) {
        const int c = TRY(peekByte());
        if (c != static_cast<unsigned char>(expected))
            return fail(unexpectedByte(c, fmt::format("in literal {} (expecting '{}')", word, expected)));
        ++pos_;
    }
    return ok();
}

Status Tokenizer::skipValue()
{
    // With keep 0, strings are counted but nothing of them is stored.
    const Token first = TRY(next(0));
    // A key token is refused because skipRest would take it as a whole scalar and leave its value
    // unread.
    if (first.isKey)
        return fail(syntax("expected a value, found an object key"));
    return skipRest(first);
}

Status Tokenizer::skipRest(const Token& first)
{
    // next() checks nesting, so counting opens and closes is enough to find the matching end; keys
    // and scalars inside leave depth unchanged.
    std::size_t depth = 0;
    switch (first.kind) {
    case TokenKind::beginObject:
    case TokenKind::beginArray:
        depth = 1;
        break;
    case TokenKind::endObject:
    case TokenKind::endArray:
    case TokenKind::endOfInput:
        return fail(syntax(fmt::format("expected a value, found {}", tokenKindName(first.kind))));
    default:
        return ok();
    }
    while (depth > 0) {
        const Token t = TRY(next(0));
        if (t.kind == TokenKind::beginObject || t.kind == TokenKind::beginArray)
            ++depth;
        else if (t.kind == TokenKind::endObject || t.kind == TokenKind::endArray)
            --depth;
    }
    return ok();
}

Status Tokenizer::expectEnd()
{
    // Checked before pulling, so an unfinished document is reported as such rather than as
    // whatever byte follows.
    if (expect_ != Expect::done)
        return fail(syntax("the top-level value is not complete"));
    const Token t = TRY(next(0));
    if (t.kind != TokenKind::endOfInput)
        return fail(syntax("unexpected data after top-level value"));
    return ok();
}

bool keyMatches(std::string_view key, std::string_view field) noexcept
{
    // Sizes are compared first, and only A-Z fold. All other bytes, including UTF-8, must match
    // exactly, so "allowedorigins" matches "AllowedOrigins".
    if (key.size() != field.size())
        return false;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (lower(key[i]) != lower(field[i]))
            return false;
    }
    return true;
}

Status readStringInto(Tokenizer& tok, std::string& target, std::size_t keep, std::uint64_t* length)
{
    Token t = TRY(tok.next(keep));
    if (t.kind == TokenKind::null)
        return ok();
    // A key token is refused even though its kind is string, so the read only ever takes a value.
    if (t.kind != TokenKind::string || t.isKey)
        return fail(fmt::format("json: expected a string, found {}", tokenKindName(t.kind)));
    // Set only when a string was read; null leaves both length and target as they are.
    if (length)
        *length = t.length;
    target = std::move(t.text);
    return ok();
}

Status readUnsignedInto(Tokenizer& tok, std::uint64_t& target)
{
    // Number tokens ignore keep; 64 only bounds what a string value, which is refused below, would
    // store.
    const Token t = TRY(tok.next(64));
    if (t.kind == TokenKind::null)
        return ok();
    if (t.kind != TokenKind::number)
        return fail(fmt::format("json: expected an unsigned integer, found {}", tokenKindName(t.kind)));
    const std::string& s = t.text;
    // Only digits are allowed, so -1, 1.5 and 1e3 are refused instead of being rounded or wrapped.
    if (s.empty() || !std::all_of(s.begin(), s.end(), isDigit))
        return fail(fmt::format("json: cannot use number {} as an unsigned integer", s));
    std::uint64_t v = 0;
    for (const char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // v * 10 + d overflows exactly when v exceeds (max - d) / 10. With v =
        // 1844674407370955161, a final 5 gives the maximum and a 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return fail(fmt::format("json: number {} overflows an unsigned 64-bit integer", s));
        v = v * 10 + d;
    }
    target = v;
    return ok();
}

} // namespace tarvikvx::platform::json
