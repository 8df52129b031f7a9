/*
 * Checks the base64 and hex codecs against fixed vectors: encoding, strict decoding that skips CR
 * and LF anywhere but refuses blanks, tabs, NUL and non-ASCII, an error text naming the first
 * rejected byte, and in-place decoding of wrapped output. Where both the allocating and the
 * in-place decoder run on one input, they are expected to agree on what they accept.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"

namespace tarvikvx::platform::codec {
namespace {

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors)
{
    // The last vector's expected output is "+/+/", so it checks the standard '+' and '/' symbols
    // rather than the URL-safe ones.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        auto decoded = base64Decode(encoded);
        // decoded.error() is only evaluated when the assertion fails, because a streamed ASSERT
        // message is built only on failure.
        ASSERT_TRUE(decoded) << encoded << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, plain);
    }
}

TEST(Base64, LineBreaksAnywhereAreSkipped)
{
    // Breaks may fall inside a quantum and even between the two padding characters, as
    // "Zm9vYg=\r\n=" still gives "foob", and input holding only a break decodes to empty.
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {"Zm9vYmFy\n", "foobar"},
        {"\nZm9vYmFy", "foobar"},
        {"Zm\n9vYm\rFy", "foobar"},
        {"Zm9vYg=\r\n=", "foob"},
        {"Zm9vYg==\n\n", "foob"},
        {"\r\n", ""},
    };
    for (const auto& [text, plain] : cases) {
        auto decoded = base64Decode(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, plain);
    }
}

TEST(Base64, RejectsAnythingOutsideTheStrictPaddedAlphabet)
{
    // Each case pairs an input with the zero-based index the error text must name: in "Zg=a" the
    // fault is the "a" at 3, while a short input like "Zm9vYg" is reported at its length, 6.
    const std::pair<std::string, std::size_t> bad[] = {
        {"Zm9vYg", 6},   // padding missing
        {"Zm9vY", 5},    // incomplete quantum
        {"Zm9v-_==", 4}, // URL-safe alphabet
        {"Zg==Zm9v", 4}, // data after padding
        {"Z===", 1},     // padding too early
        {"====", 0},
        {"Zg=a", 3},      // lone "=" followed by data
        {"Zm9v YmFy", 4}, // blanks are not line breaks
        {"Zm9v\tYmFy", 4},
        {"Zm9v\xc3\xa7", 4}, // non-ASCII
        {std::string("Zm9v\0Ymf", 8), 4},
    };
    for (const auto& [text, at] : bad) {
        auto decoded = base64Decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().text(), "illegal base64 data at input byte " + std::to_string(at)) << text;
        // The in-place decoder works on a copy because it overwrites its buffer; only its refusal
        // is checked here, not its error text.
        std::string inPlace = text;
        EXPECT_FALSE(base64DecodeInPlace(inPlace)) << text;
    }
}

TEST(Base64, InPlaceDecodingOfWrappedBinaryMatchesTheOriginal)
{
    std::mt19937 rng(7);
    // The sizes cover each remainder modulo 3, the 57 bytes that fill exactly one 76-column line,
    // and a large buffer with remainder 1; the fixed seed keeps the bytes the same on every run.
    for (const std::size_t size : {0u, 1u, 2u, 3u, 57u, 1000u, 100'003u}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(rng());
        const std::string encoded = base64Encode(bytes);
        // base64EncodedSize must predict the padded length, 4 * ceil(n / 3), which is 76 for 57
        // bytes and 0 for none.
        ASSERT_EQ(encoded.size(), base64EncodedSize(size));
        // Wrapped at 76 columns with CRLF, as mail-style encoders do.
        std::string wrapped;
        for (std::size_t i = 0; i < encoded.size(); i += 76)
            wrapped += encoded.substr(i, 76) + "\r\n";
        std::string buffer = wrapped;
        ASSERT_TRUE(base64DecodeInPlace(buffer)) << size;
        EXPECT_EQ(buffer, bytes) << size;
        // The unwrapped text must give the same bytes through the allocating decoder too.
        EXPECT_EQ(base64Decode(encoded).value(), bytes) << size;
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase)
{
    const std::string bytes("\x00\x01\xab\xff", 4);
    EXPECT_EQ(hexEncode(bytes), "0001abff");
    // hexDecode accepts mixed case and returns a byte container, compared here as a string; an odd
    // length, a non-hex digit and a space are each refused, while empty input gives an empty
    // result rather than an error.
    auto decoded = hexDecode("0001ABff");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
    EXPECT_TRUE(hexDecode("")->empty());
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("0g"));
    EXPECT_FALSE(hexDecode("0 "));
}

} // namespace
} // namespace tarvikvx::platform::codec
