/*
 * Exercises the streaming JSON tokenizer over a ByteSource. It covers the token stream of valid
 * documents, rejection of malformed ones, keep-limit truncation, value skipping, passing on source
 * errors, the depth cap, typed field reads, key matching and the more() look-ahead. Most checks
 * render the tokens to a compact string and compare it. Many rerun the same document through
 * TrickleSource with a 16-byte tokenizer buffer, so results must not depend on how the input is
 * split into reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/tokenizer.hpp"

namespace tarvikvx::platform::json {
namespace {

// Hands out its bytes a few at a time, so that every token, escape and surrogate pair is split
// across reads somewhere.
class TrickleSource final : public ByteSource {
public:
    // step caps each read, so a document arrives in pieces of at most step bytes.
    TrickleSource(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
    Result<std::size_t> read(std::span<char> buffer) override
    {
        // Takes the smallest of the buffer room, step and the bytes left. For 10 bytes with step 3
        // the reads give 3, 3, 3, 1, then 0 once everything is out. offset_ never passes
        // data_.size(), so the subtraction cannot wrap.
        const std::size_t n = std::min({buffer.size(), step_, data_.size() - offset_});
        std::copy_n(data_.data() + offset_, n, buffer.data());
        offset_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t step_;
    std::size_t offset_ = 0;
};

// Renders the token stream compactly: kinds as punctuation, keys as k:text, strings as s:text, ...
Result<std::string> render(ByteSource& source, std::size_t chunk = Tokenizer::kDefaultChunk)
{
    Tokenizer tok(source, chunk);
    std::string out;
    for (;;) {
        // TRY returns the tokenizer's error from render at once, so a malformed document yields an
        // error, not a partial string.
        const Token t = TRY(tok.next());
        switch (t.kind) {
        case TokenKind::endOfInput:
            return out;
        case TokenKind::string:
            // Each token is followed by a space, which is why every expected string ends in one.
            // isKey tells keys from string values.
            out += (t.isKey ? "k:" : "s:") + t.text + " ";
            break;
        case TokenKind::number:
            out += "n:" + t.text + " ";
            break;
        default:
            // Punctuation and literals render by tokenKindName, for example {, [, true or null.
            out += std::string(tokenKindName(t.kind)) + " ";
        }
    }
}

Result<std::string> render(std::string_view doc)
{
    // Reads the whole document with the tokenizer's default chunk size.
    StringSource src(doc);
    return render(src);
}

TEST(JsonTokenizer, ProducesTheTokensOfValidDocuments)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":1,"b":[true,false,null],"c":{}})", "{ k:a n:1 k:b [ true false null ] k:c { } } "},
        {" \t\r\n[ ] ", "[ ] "},
        {R"("just a string")", "s:just a string "},
        {"-0.5e+10", "n:-0.5e+10 "},
        {R"([0, -12, 3.25, 1E5, 2e-3])", "[ n:0 n:-12 n:3.25 n:1E5 n:2e-3 ] "},
        {R"({"":""})", "{ k: s: } "},
        {R"([[[{"x":[{}]}]]])", "[ [ [ { k:x [ { } ] } ] ] ] "},
        {R"({"esc":"q\" b\\ s\/ \b\f\n\r\t"})", "{ k:esc s:q\" b\\ s/ \b\f\n\r\t } "},
        {R"(["\u00e7\u011f\u0130", "\ud83d\ude00", "\u0041"])", "[ s:çğİ s:😀 s:A ] "},
        // Lone surrogates become U+FFFD; an escape after an unpaired high half is decoded on its own.
        {R"(["\ud800", "\udc00x", "\ud800\u0041", "\ud800\ud800\udc00"])",
         "[ s:\xef\xbf\xbd s:\xef\xbf\xbdx s:\xef\xbf\xbd"
         "A s:\xef\xbf\xbd\xf0\x90\x80\x80 ] "},
        {"\"raw \xc3\xa7 utf-8\"", "s:raw \xc3\xa7 utf-8 "},
    };
    for (const auto& [doc, expected] : cases) {
        auto whole = render(doc);
        ASSERT_TRUE(whole) << doc << ": " << whole.error().text();
        EXPECT_EQ(*whole, expected) << doc;
        // The same tokens when the bytes trickle in and the buffer is tiny.
        for (const std::size_t step : {1u, 3u, 7u}) {
            // Steps of 1, 3 and 7 bytes with a 16-byte buffer put read boundaries inside tokens,
            // escapes and surrogate pairs at different offsets.
            TrickleSource src(doc, step);
            auto trickled = render(src, 16);
            ASSERT_TRUE(trickled) << doc << " step " << step << ": " << trickled.error().text();
            EXPECT_EQ(*trickled, expected) << doc << " step " << step;
        }
    }
}

TEST(JsonTokenizer, FindsEscapesAndControlCharactersAtEveryPositionOfALongString)
{
    // Moves one escape, or one bad byte, through every offset from 0 to 79 of an 80-character run,
    // so each position within a long string is tried.
    for (std::size_t at = 0; at < 80; ++at) {
        const std::string before(at, 'a'), after(80 - at, 'b');
        auto good = render("\"" + before + "\\n" + after + "\"");
        ASSERT_TRUE(good) << at;
        EXPECT_EQ(*good, "s:" + before + "\n" + after + " ") << at;
        auto quoted = render("[\"" + before + "\",\"" + after + "\"]");
        ASSERT_TRUE(quoted) << at;
        EXPECT_EQ(*quoted, "[ s:" + before + " s:" + after + " ] ") << at;
        // A raw NUL, 0x1f and a literal newline inside a string must each fail, while DEL (0x7f)
        // is accepted in the check that follows.
        for (const char bad : {'\x00', '\x1f', '\n'})
            EXPECT_FALSE(render("\"" + before + bad + after + "\"")) << at;
        // Bytes above 0x7F are ordinary string bytes, not control characters.
        auto high = render("\"" + before + "\xc3\xa7\x7f" + after + "\"");
        ASSERT_TRUE(high) << at;
        EXPECT_EQ(*high, "s:" + before + "\xc3\xa7\x7f" + after + " ");
    }
}

TEST(JsonTokenizer, RejectsMalformedDocuments)
{
    const std::string bad[] = {
        "",          "   ",        "{",     "[1,]",      "[,1]",          "{\"a\" 1}", "{\"a\":}",
        "{,}",       "{\"a\":1,}", "{1:2}", "{\"a\":1]", "[1}",           "[1 2]",     "01",
        "1.",        ".5",         "-",     "1e",        "1e+",           "+1",        "tru",
        "nul",       "True",       "\"abc", "\"a\nb\"",  "\"a\x01\"",     "\"\\x\"",   "\"\\u12g4\"",
        "\"\\u12\"", "[1] [2]",    "{} x",  "'a'",       "[\"a\" \"b\"]", "NaN",
    };
    // Each bad document must fail both when read whole and when trickled one byte at a time. The
    // list covers empty input, stray or trailing commas, leading zeros, incomplete numbers and
    // literals, bad escapes and trailing data.
    for (const auto& doc : bad) {
        EXPECT_FALSE(render(doc)) << doc;
        TrickleSource src(doc, 1);
        EXPECT_FALSE(render(src, 16)) << doc;
    }
}

TEST(JsonTokenizer, KeepLimitTruncatesTheTextButCountsTheFullLength)
{
    const std::string big(100'000, 'A');
    const std::string doc = "[\"" + big + "\", \"\\u00e7" + big + "\"]";
    TrickleSource src(doc, 4096);
    Tokenizer tok(src, 1024);
    ASSERT_EQ(tok.next()->kind, TokenKind::beginArray);
    // next(10) keeps only the first 10 bytes of the string in text, while length still reports all
    // 100000.
    Token t = tok.next(10).value();
    EXPECT_EQ(t.text, std::string(10, 'A'));
    EXPECT_EQ(t.length, big.size());
    t = tok.next(1).value(); // the limit counts bytes, so a two-byte character may be cut
    EXPECT_EQ(t.text, "\xc3");
    // The escape decodes to two UTF-8 bytes, so length is 100000 + 2, and a keep limit of 1 leaves
    // only the first of them.
    EXPECT_EQ(t.length, big.size() + 2);
    EXPECT_EQ(tok.next()->kind, TokenKind::endArray);
    // expectEnd succeeds because only the closing bracket was left and next consumed it.
    EXPECT_TRUE(tok.expectEnd());
}

TEST(JsonTokenizer, SkipsValuesOfAnyShapeAndGoesOnWithTheNextMember)
{
    // The skipped values hold "}]" and "]" inside strings, so skipping must follow string
    // boundaries and not just count brackets.
    const std::string doc = R"({"skip1":{"a":[1,{"b":"}]"}],"c":null},"keep":"x","skip2":[[],[[]],"]"],"skip3":"s",)"
                            R"("skip4":-1.5e3,"skip5":true,"last":2})";
    StringSource src(doc);
    Tokenizer tok(src);
    ASSERT_EQ(tok.next()->kind, TokenKind::beginObject);
    std::vector<std::string> kept;
    for (;;) {
        Token t = tok.next().value();
        if (t.kind == TokenKind::endObject)
            break;
        ASSERT_TRUE(t.isKey);
        if (t.text.starts_with("skip")) {
            // skipValue consumes the whole value after a key, nested or scalar, and leaves the
            // tokenizer at the next key or the closing brace.
            ASSERT_TRUE(tok.skipValue()) << t.text;
        } else {
            Token v = tok.next().value();
            kept.push_back(t.text + "=" + v.text);
        }
    }
    // Only the two members not named skip survive, in document order.
    EXPECT_EQ(kept, (std::vector<std::string>{"keep=x", "last=2"}));
    EXPECT_TRUE(tok.expectEnd());
}

TEST(JsonTokenizer, SkippingAMalformedValueFails)
{
    // Each document is cut off or broken inside the value after key a. The two next calls take the
    // { and the key, so skipValue is the call that meets the fault.
    for (const std::string doc : {R"({"a":[1,2,}])", R"({"a":{"b" 1}})", R"({"a":[)"}) {
        StringSource src(doc);
        Tokenizer tok(src);
        ASSERT_TRUE(tok.next());
        ASSERT_TRUE(tok.next());
        EXPECT_FALSE(tok.skipValue()) << doc;
    }
}

TEST(JsonTokenizer, ExpectEndRejectsTrailingDataButAcceptsWhiteSpace)
{
    for (const auto& [doc, good] :
         std::vector<std::pair<std::string, bool>>{{"{} \n", true}, {"{}{}", false}, {"{} 1", false}}) {
        StringSource src(doc);
        Tokenizer tok(src);
        // skipValue consumes the first {} whole, so only what follows it decides expectEnd.
        ASSERT_TRUE(tok.skipValue());
        EXPECT_EQ(tok.expectEnd().has_value(), good) << doc;
    }
}

TEST(JsonTokenizer, ErrorsOfTheSourceArePassedOnUnchanged)
{
    // A local class may refer only to static locals, so marker is static. errors::is then checks
    // that the tokenizer returned this very error.
    static const Error marker("body too large");
    class FailingSource final : public ByteSource {
    public:
        Result<std::size_t> read(std::span<char> buffer) override
        {
            // The first read hands out an unfinished document and every later read fails with
            // marker, so the string value after key a can never complete.
            if (sent_)
                return fail(marker);
            const std::string_view head = R"({"a":"abc)";
            sent_ = true;
            std::copy(head.begin(), head.end(), buffer.begin());
            return head.size();
        }

    private:
        bool sent_ = false;
    } src;
    Tokenizer tok(src);
    ASSERT_TRUE(tok.next());
    ASSERT_TRUE(tok.next());
    // The third token is the value string abc, which needs more bytes and meets the source's
    // failure.
    auto t = tok.next();
    ASSERT_FALSE(t);
    EXPECT_TRUE(errors::is(t.error(), marker)) << t.error().text();
}

TEST(JsonTokenizer, DeepNestingIsRefusedWithoutRecursion)
{
    // There are kMaxDepth+1 opening brackets. The loop reads tokens until the first error, and
    // that error must name the depth limit.
    const std::string deep(Tokenizer::kMaxDepth + 1, '[');
    StringSource src(deep);
    Tokenizer tok(src);
    Result<Token> t;
    do
        t = tok.next();
    while (t);
    EXPECT_NE(t.error().text().find("max depth"), std::string::npos) << t.error().text();
}

TEST(JsonTokenizer, TypedReadsFollowTheFieldTypesAndNullKeepsTheField)
{
    // null leaves the field at its prior 7. Only plain non-negative integers up to
    // 18446744073709551615 fit, so one more than that fails, as do -0, 1.0, 1e2, strings, booleans
    // and arrays.
    const std::pair<std::string, std::optional<std::uint64_t>> unsignedCases[] = {
        {"0", 0},
        {"42", 42},
        {"null", 7},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"1.5", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"\"1\"", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& [doc, expected] : unsignedCases) {
        StringSource src(doc);
        Tokenizer tok(src);
        std::uint64_t v = 7;
        const Status s = readUnsignedInto(tok, v);
        ASSERT_EQ(s.has_value(), expected.has_value()) << doc;
        if (expected) {
            EXPECT_EQ(v, *expected) << doc;
        }
    }

    // null again leaves "old" in place, while an empty string is a value and replaces it.
    const std::pair<std::string, std::optional<std::string>> stringCases[] = {
        {"\"pin\"", "pin"},  {"null", "old"},      {"\"\"", ""},
        {"1", std::nullopt}, {"{}", std::nullopt}, {"false", std::nullopt},
    };
    for (const auto& [doc, expected] : stringCases) {
        StringSource src(doc);
        Tokenizer tok(src);
        std::string v = "old";
        const Status s = readStringInto(tok, v);
        ASSERT_EQ(s.has_value(), expected.has_value()) << doc;
        if (expected) {
            EXPECT_EQ(v, *expected) << doc;
        }
    }
}

TEST(JsonTokenizer, KeysMatchFieldsWithoutRegardToAsciiCase)
{
    EXPECT_TRUE(keyMatches("slotId", "slotId"));
    EXPECT_TRUE(keyMatches("SLOTID", "slotId"));
    EXPECT_TRUE(keyMatches("ContentXmlBase64", "contentXmlBase64"));
    // Length and underscores count, since only ASCII letter case is ignored.
    EXPECT_FALSE(keyMatches("slotIds", "slotId"));
    EXPECT_FALSE(keyMatches("slot_id", "slotId"));
    // Non-ASCII bytes are not case-folded, so this key does not match pin.
    EXPECT_FALSE(keyMatches("p\xc4\xb0n", "pin"));
}

TEST(JsonTokenizer, MoreTellsWhetherAnotherElementFollowsWithoutReadingIt)
{
    // After the opening bracket, elementsBefore values are pulled, then more() reports whether
    // another element starts. It is true for garbage or any byte other than a closing bracket, and
    // false at ], at } or at the end of input.
    const struct {
        const char* doc;
        int elementsBefore; // values pulled before asking
        bool more;
    } cases[] = {
        {"[]", 0, false},         {"[ 1 ]", 1, false},
        {"[1, 2]", 1, true},      {"[1 ,garbage]", 1, true}, // the separator is not checked: that is for the next read
        {"[1 x", 1, true},        {"[1", 1, false},          // the end of the input is no element
        {"{\"a\":1 }", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        StringSource src(c.doc);
        Tokenizer tok(src);
        ASSERT_TRUE(tok.next());
        for (int i = 0; i < c.elementsBefore; ++i) {
            auto t = tok.next();
            ASSERT_TRUE(t);
            // A key's value is pulled too, so an object member counts as one element.
            if (t->isKey)
                ASSERT_TRUE(tok.next());
        }
        // Comparing the offset before and after more() shows that it only peeks: at most one
        // white-space byte may be consumed.
        const auto offset = tok.offset();
        const auto more = tok.more();
        ASSERT_TRUE(more) << more.error().text();
        EXPECT_EQ(*more, c.more);
        // Only white space was consumed.
        EXPECT_LE(tok.offset() - offset, 1u);
    }
}

} // namespace
} // namespace tarvikvx::platform::json
