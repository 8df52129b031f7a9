// DER framing and primitives: what the signature files are built from and read with.

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>

#include "platform/der/der.hpp"
#include "platform/der/primitives.hpp"

namespace tarvikvx::platform::der {
namespace {

using namespace std::chrono;

// Turns int literals into a byte buffer so that tables can be written as plain lists; each value
// is narrowed to unsigned char.
Bytes bytes(std::initializer_list<int> v)
{
    Bytes out;
    for (int b : v)
        out.push_back(static_cast<unsigned char>(b));
    return out;
}

// Returns an element's identifier and length bytes by dropping its last contentLength bytes; the
// element must be at least that long.
Bytes headerOf(const Bytes& element, size_t contentLength)
{
    return Bytes(element.begin(), element.end() - contentLength);
}

TEST(DerWrap, MinimalLengthEncodings)
{
    // Each length is wrapped in an OCTET STRING and must get the shortest header: up to 127 fits
    // in one length byte, 128 needs the long form 0x81 0x80 (a count byte, then one length byte),
    // and 65536 needs three length bytes after 0x83.
    const struct {
        size_t length;
        Bytes header;
    } cases[] = {
        {0, bytes({0x04, 0x00})},
        {1, bytes({0x04, 0x01})},
        {127, bytes({0x04, 0x7F})},
        {128, bytes({0x04, 0x81, 0x80})},
        {255, bytes({0x04, 0x81, 0xFF})},
        {256, bytes({0x04, 0x82, 0x01, 0x00})},
        {65535, bytes({0x04, 0x82, 0xFF, 0xFF})},
        {65536, bytes({0x04, 0x83, 0x01, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes content(c.length, 0xAB);
        const Bytes wrapped = wrapASN1(tag::octetString, content);
        ASSERT_EQ(wrapped.size(), c.header.size() + c.length);
        EXPECT_EQ(headerOf(wrapped, c.length), c.header);
        // And the reader takes it back apart.
        const Result<Element> e = readElement(wrapped);
        ASSERT_TRUE(e) << e.error().text();
        EXPECT_EQ(e->tag, tag::octetString);
        EXPECT_EQ(e->headerLength, c.header.size());
        EXPECT_EQ(e->content.size(), c.length);
        // headerLength plus the content size must equal raw's size, which reproduces the same
        // split that wrapASN1 produced.
        EXPECT_EQ(e->raw.size(), wrapped.size());
    }
}

TEST(DerWrap, LengthsUpToEightBytes)
{
    const struct {
        size_t length;
        Bytes encoded;
    } cases[] = {
        {0xFFFFFF, bytes({0x83, 0xFF, 0xFF, 0xFF})},
        {0x01000000, bytes({0x84, 0x01, 0x00, 0x00, 0x00})},
        {size_t{1} << 56, bytes({0x88, 0x01, 0, 0, 0, 0, 0, 0, 0})},
        {~size_t{0}, bytes({0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        Bytes out;
        // appendLength writes only the length field, with no tag: the count byte 0x80 | n followed
        // by n big-endian bytes, up to all eight bytes of a 64-bit size_t at its maximum.
        appendLength(out, c.length);
        EXPECT_EQ(out, c.encoded) << c.length;
    }
}

TEST(DerWrap, PartsAreConcatenated)
{
    const Bytes a = bytes({0x02, 0x01, 0x05});
    const Bytes b = bytes({0x05, 0x00});
    // The parts are concatenated before wrapping, so the SEQUENCE header counts all five bytes of
    // both elements; an empty list still gives a two-byte element of length zero, here under
    // tag::context(0), which is 0xA0.
    EXPECT_EQ(wrapASN1(tag::sequence, {a, b}), bytes({0x30, 0x05, 0x02, 0x01, 0x05, 0x05, 0x00}));
    EXPECT_EQ(wrapASN1(tag::context(0), {}), bytes({0xA0, 0x00}));
}

TEST(DerRead, KeepsRawEncodingAndIgnoresWhatFollows)
{
    // Two trailing 0xFF bytes follow a five-byte SEQUENCE; readElement must stop at the element's
    // end, and the pointer comparison shows that raw views the input rather than a copy.
    const Bytes input = bytes({0x30, 0x03, 0x02, 0x01, 0x07, 0xFF, 0xFF});
    const Result<Element> e = readElement(input);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->constructed());
    EXPECT_EQ(e->headerLength, 2u);
    EXPECT_EQ(Bytes(e->content.begin(), e->content.end()), bytes({0x02, 0x01, 0x07}));
    EXPECT_EQ(e->raw.data(), input.data());
    EXPECT_EQ(e->raw.size(), 5u);
}

TEST(DerSplit, SplitsRunsOfElements)
{
    // An empty run splits into no elements instead of failing.
    EXPECT_TRUE(splitASN1Elements({})->empty());
    const Bytes run = bytes({0x02, 0x01, 0x01, 0x04, 0x00, 0x30, 0x02, 0x05, 0x00, 0xBF, 0x1F, 0x01, 0x09});
    const Result<std::vector<Element>> parts = splitASN1Elements(run);
    ASSERT_TRUE(parts) << parts.error().text();
    ASSERT_EQ(parts->size(), 4u);
    EXPECT_EQ((*parts)[0].raw.size(), 3u);
    EXPECT_EQ((*parts)[1].content.size(), 0u);
    EXPECT_EQ((*parts)[2].raw.size(), 4u);
    // High tag number form ([31] constructed, two identifier bytes).
    EXPECT_EQ((*parts)[3].headerLength, 3u);
    EXPECT_EQ((*parts)[3].content[0], 0x09);
}

TEST(DerSplit, RejectsMalformedInput)
{
    const struct {
        const char* what;
        Bytes input;
    } cases[] = {
        {"tag only", bytes({0x30})},
        {"content cut short", bytes({0x04, 0x03, 0x01, 0x02})},
        {"indefinite length", bytes({0x30, 0x80, 0x05, 0x00, 0x00, 0x00})},
        {"long form for a short length", bytes({0x04, 0x81, 0x05, 1, 2, 3, 4, 5})},
        {"leading zero length byte", bytes({0x04, 0x82, 0x00, 0x80})},
        {"nine length bytes", bytes({0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"length bytes cut short", bytes({0x04, 0x82, 0x01})},
        {"huge length", bytes({0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"good element then garbage", bytes({0x05, 0x00, 0x04})},
        {"high tag cut short", bytes({0x1F, 0x81})},
    };
    // Each case must fail the whole split, including a valid element followed by one leftover
    // byte, so a single bad element anywhere rejects the run; by default, non-minimal length forms
    // are refused as well.
    for (const auto& c : cases)
        EXPECT_FALSE(splitASN1Elements(c.input)) << c.what;
}

// Under Lengths::definite the reader accepts non-minimal long-form lengths, such as 0x81 0x05 for
// a length of 5 or eight zero length bytes for an empty NULL, while the default refuses them; raw
// still spans the whole input, padded length bytes included.
TEST(DerRead, DefiniteLengthsInTheirLongerFormsOnlyWhenAsked)
{
    const struct {
        const char* what;
        Bytes input;
        size_t contentLength; // under Lengths::definite
    } cases[] = {
        {"long form for a short length", bytes({0x04, 0x81, 0x05, 1, 2, 3, 4, 5}), 5},
        {"leading zero length byte", bytes({0x04, 0x82, 0x00, 0x02, 1, 2}), 2},
        {"eight length bytes for zero", bytes({0x05, 0x88, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(readElement(c.input));
        const auto e = readElement(c.input, Lengths::definite);
        ASSERT_TRUE(e) << e.error().text();
        EXPECT_EQ(e->content.size(), c.contentLength);
        EXPECT_EQ(e->raw.size(), c.input.size());
        const auto split = splitASN1Elements(c.input, Lengths::definite);
        ASSERT_TRUE(split);
        EXPECT_EQ(split->size(), 1u);
    }
    // Still refused: indefinite, truncated, longer than eight bytes.
    for (const Bytes& bad : {bytes({0x30, 0x80, 0x05, 0x00, 0x00, 0x00}), bytes({0x04, 0x82, 0x00, 0x03, 1, 2}),
                             bytes({0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1})})
        EXPECT_FALSE(readElement(bad, Lengths::definite));

    // A reader made for definite lengths passes the rule on to every element it reads.
    const Bytes seq = bytes({0x30, 0x81, 0x04, 0x02, 0x81, 0x01, 0x07});
    // The outer SEQUENCE uses the long form 0x81 0x04 for a length of 4, and the INTEGER inside
    // has the non-minimal 0x81 0x01, which next can read only because the Reader was built with
    // the same rule.
    Reader r(readElement(seq, Lengths::definite)->content, Lengths::definite);
    const auto i = r.next(tag::integer, "number");
    ASSERT_TRUE(i) << i.error().text();
    EXPECT_EQ(i->content.size(), 1u);
    EXPECT_TRUE(r.empty());
}

TEST(DerReader, ExpectedAndOptionalElements)
{
    const Bytes seq = bytes({0x02, 0x01, 0x01, 0xA1, 0x00, 0x31, 0x00});
    // next demands the given tag and fails with the field name in its error; optional returns an
    // empty value without consuming anything when the tag differs, and a failed next keeps the
    // position, since the SET is then read successfully.
    Reader r(seq);
    ASSERT_TRUE(r.next(tag::integer, "version"));
    EXPECT_FALSE(r.optional(tag::context(0)).value().has_value()); // [1] is next, nothing consumed
    EXPECT_TRUE(r.optional(tag::context(1)).value().has_value());
    const Result<Element> wrong = r.next(tag::sequence, "things");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().text().find("things"), std::string::npos);
    ASSERT_TRUE(r.next(tag::set, "set"));
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.next(tag::set, "more"));
}

TEST(DerOid, EncodesLikeOpenSSL)
{
    for (const char* dotted :
         {"1.2.840.113549.1.7.2", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.9.16.2.47", "1.2.840.10045.4.3.2",
          "1.3.101.112", "2.999.3", "0.9.2342.19200300.100.1.1", "1.2.18446744073709551615"}) {
        SCOPED_TRACE(dotted);
        // Each dotted OID is compared with the DER from OpenSSL's OBJ_txt2obj and i2d_ASN1_OBJECT;
        // 2.999 makes a first subidentifier of 2*40+999 = 1079, which takes more than one byte,
        // and the last case has an arc at the 64-bit maximum.
        const Result<Bytes> ours = encodeOid(dotted);
        ASSERT_TRUE(ours) << ours.error().text();
        ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
        ASSERT_NE(obj, nullptr);
        unsigned char* der = nullptr;
        const int len = i2d_ASN1_OBJECT(obj, &der);
        EXPECT_EQ(*ours, Bytes(der, der + len));
        OPENSSL_free(der);
        ASN1_OBJECT_free(obj);
    }
    // Refused here: empty or single-arc text, a first arc above 2, a second arc of 40 under first
    // arc 1, empty arcs, letters, a minus sign, and an arc one past the 64-bit maximum.
    for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "a.b", "1.2.-3", "1.2.18446744073709551616"})
        EXPECT_FALSE(encodeOid(bad)) << bad;
}

TEST(DerInteger, MinimalTwosComplement)
{
    const struct {
        std::int64_t value;
        Bytes encoded;
    } cases[] = {
        {0, bytes({0x02, 0x01, 0x00})},
        {1, bytes({0x02, 0x01, 0x01})},
        {127, bytes({0x02, 0x01, 0x7F})},
        {128, bytes({0x02, 0x02, 0x00, 0x80})},
        {256, bytes({0x02, 0x02, 0x01, 0x00})},
        {-1, bytes({0x02, 0x01, 0xFF})},
        {-128, bytes({0x02, 0x01, 0x80})},
        {-129, bytes({0x02, 0x02, 0xFF, 0x7F})},
        {INT64_MAX, bytes({0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {INT64_MIN, bytes({0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Minimal two's complement means 128 needs a leading 0x00 to stay positive, -128 fits in
        // one byte as 0x80, and -129 needs 0xFF 0x7F; decodeSmallInteger must turn each encoding
        // back into the same value.
        EXPECT_EQ(encodeInteger(c.value), c.encoded);
        const Result<Element> e = readElement(c.encoded);
        ASSERT_TRUE(e);
        EXPECT_EQ(decodeSmallInteger(*e).value(), c.value);
    }
}

TEST(DerInteger, BigValuesMatchOpenSSLAndNormalize)
{
    // Padded forms of the same numbers encode the same and compare equal once normalized.
    EXPECT_EQ(encodeInteger(bytes({0x00, 0x00, 0x00, 0x80})), bytes({0x02, 0x02, 0x00, 0x80}));
    // The byte form takes big-endian two's complement and drops redundant sign bytes, so 0xFF 0xFF
    // 0x80 shrinks to 0x80; empty input encodes as zero.
    EXPECT_EQ(encodeInteger(bytes({0xFF, 0xFF, 0x80})), bytes({0x02, 0x01, 0x80}));
    EXPECT_EQ(encodeInteger(Bytes{}), bytes({0x02, 0x01, 0x00}));
    // normalizeInteger only strips leading zero bytes, giving 0x12 0x34 here, and unlike
    // encodeInteger it refuses empty input.
    EXPECT_EQ(normalizeInteger(bytes({0x00, 0x00, 0x12, 0x34})).value(), bytes({0x12, 0x34}));
    EXPECT_FALSE(normalizeInteger(Bytes{}));

    // A 20-byte positive serial with its top bit set, as certificates carry.
    Bytes serial(20, 0xC3);
    // OpenSSL builds the reference DER; because the serial's top bit is set, its encoding carries
    // a 0x00 sign byte, so the input given to encodeInteger includes that byte explicitly.
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    ASN1_INTEGER* ai = BN_to_ASN1_INTEGER(bn, nullptr);
    unsigned char* der = nullptr;
    const int len = i2d_ASN1_INTEGER(ai, &der);
    Bytes withSign = serial;
    withSign.insert(withSign.begin(), 0x00);
    EXPECT_EQ(encodeInteger(withSign), Bytes(der, der + len));
    OPENSSL_free(der);
    ASN1_INTEGER_free(ai);
    BN_free(bn);

    // Nine content bytes are more than decodeSmallInteger accepts for a 64-bit value, so the
    // element reads but does not decode.
    const Bytes nine = bytes({0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(decodeSmallInteger(readElement(nine).value()));
}

TEST(DerTime, UtcTimeFor1950To2049AndGeneralizedTimeOtherwise)
{
    const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
        // Builds a UTC instant from calendar fields with the chrono calendar types.
        return system_clock::time_point(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
    };
    // Skips the two-byte tag and length header, which is valid because every expected text is
    // shorter than 128 bytes.
    const auto text = [](const Bytes& e) { return std::string(e.begin() + 2, e.end()); };
    // The type follows the year: 1950 through 2049 get two-digit UTCTime and all others four-digit
    // GeneralizedTime; fractional seconds are dropped, so the 999 ms in the 2026 case leave the
    // seconds at 09.
    const struct {
        system_clock::time_point when;
        unsigned char tag;
        std::string text;
    } cases[] = {
        {at(1950, 1, 1, 0, 0, 0), tag::utcTime, "500101000000Z"},
        {at(1949, 12, 31, 23, 59, 59), tag::generalizedTime, "19491231235959Z"},
        {at(2026, 3, 7, 8, 5, 9) + milliseconds(999), tag::utcTime, "260307080509Z"},
        {at(2049, 12, 31, 23, 59, 59), tag::utcTime, "491231235959Z"},
        {at(2050, 1, 1, 0, 0, 0), tag::generalizedTime, "20500101000000Z"},
        {at(2200, 2, 28, 12, 0, 0), tag::generalizedTime, "22000228120000Z"},
        {at(1700, 6, 1, 0, 0, 1), tag::generalizedTime, "17000601000001Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<Bytes> e = encodeTime(c.when);
        ASSERT_TRUE(e) << e.error().text();
        EXPECT_EQ((*e)[0], c.tag);
        // The short-form length byte equals the text size: 13 for UTCTime and 15 for
        // GeneralizedTime.
        EXPECT_EQ((*e)[1], c.text.size());
        EXPECT_EQ(text(*e), c.text);
    }
}

} // namespace
} // namespace tarvikvx::platform::der
