/*
 * Tests the URL codec's three entry points with tables of inputs and expected outputs: escaping a
 * single path segment, percent-decoding in which '+' means a space only in query mode, and picking
 * the first decodable value of a query key.
 */
#include "platform/codec/url.hpp"

#include <gtest/gtest.h>

namespace tarvikvx::platform::codec {
namespace {

// ';' and ',' are escaped while "$&+:=@" pass through; non-ASCII text is escaped byte by byte in
// its UTF-8 form with upper-case hex, so "ğ" becomes %C4%9F.
TEST(PathSegmentEscape, KeepsUnreservedAndSubDelimitersEscapesTheRest)
{
    struct Case {
        std::string_view in;
        std::string_view want;
    } cases[] = {
        {"", ""},
        {"abcXYZ019-_.~", "abcXYZ019-_.~"},
        {"$&+:=@", "$&+:=@"},
        {"a b", "a%20b"},
        {"a;b", "a%3Bb"},
        {"a/b,c?d#e%f", "a%2Fb%2Cc%3Fd%23e%25f"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"ğ", "%C4%9F"},
        {"Ünİ.kvx", "%C3%9Cn%C4%B0.kvx"},
        {std::string_view("\x00\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathSegmentEscape(c.in), c.want) << c.in;
}

TEST(PercentDecode, HexEitherCasePlusOnlyInQueries)
{
    EXPECT_EQ(percentDecode("a%20b%c4%9F", false), "a bğ");
    EXPECT_EQ(percentDecode("a+b", false), "a+b");
    EXPECT_EQ(percentDecode("a+b", true), "a b");
    EXPECT_EQ(percentDecode("%2B", true), "+");
    // A '%' without two hex digits after it makes the whole decode return nullopt, instead of
    // passing the text through unchanged.
    for (const std::string_view bad : {"%", "%2", "a%g0", "%%", "x%2"})
        EXPECT_EQ(percentDecode(bad, true), std::nullopt) << bad;
}

// A value that fails to decode is skipped in favour of a later one ("%zz" then "sign"); keys are
// decoded before matching and compared case-sensitively, and a key without '=' yields an empty
// value.
TEST(QueryFirst, FirstDecodableValueOfTheKey)
{
    struct Case {
        std::string_view query;
        std::string_view key;
        std::optional<std::string> want;
    } cases[] = {
        {"intent=open&name=a+b.kvx", "name", "a b.kvx"},
        {"intent=verify&intent=open", "intent", "verify"},
        {"intent=&intent=open", "intent", ""},
        {"intent", "intent", ""},
        {"name=x", "intent", std::nullopt},
        {"", "intent", std::nullopt},
        {"&&intent=sign&", "intent", "sign"},
        {"intent=%zz&intent=sign", "intent", "sign"},
        {"in%74ent=open", "intent", "open"},
        {"name=%C4%9F%3B", "name", "ğ;"},
        {"Intent=open", "intent", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(queryFirst(c.query, c.key), c.want) << c.query;
}

} // namespace
} // namespace tarvikvx::platform::codec
