/*
 * Table tests for the helpers that turn certificate data into shown text. They cover the common
 * name taken from a subject string, an identity number masked for display, and an ASN.1 UTCTime or
 * GeneralizedTime parsed into a UTC instant that keeps its written offset.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "cmsverify/asn1_time.hpp"
#include "cmsverify/subject.hpp"
#include "platform/time_format.hpp"

namespace tarvikvx::cmsverify {
namespace {

// Key matching ignores case and leading spaces, and the value is trimmed. Without a CN item the
// input comes back whole.
TEST(ExtractCommonName, TakesTheFirstCnItem)
{
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"SERIALNUMBER=12345678901,CN=AYŞE YILMAZ,C=TR", "AYŞE YILMAZ"},
        {"cn=  küçük harf  ,O=Tarvi", "küçük harf"},
        {" Cn=Boşluklu", "Boşluklu"},
        {"CN=Yılmaz\\, Ayşe,O=Tarvi", "Yılmaz\\"}, // cut at the escaped comma
        {"O=Tarvi,C=TR", "O=Tarvi,C=TR"},          // no CN: unchanged
        {"CN=,O=x", ""},                           // an empty common name
        {"C=TR,CN", "C=TR,CN"},                    // too short to count
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExtractCommonName(c.in), c.want) << c.in;
}

// Example: 11 characters give 2 characters, 7 stars and 2 characters. Four or fewer characters
// give an empty string.
TEST(MaskIdentityNo, KeepsTwoCharactersAtEachEnd)
{
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"12345678901", "12*******01"},
        {"TCKN123456789", "TC*********89"},
        {"12345", "12*45"},
        {"1234", ""},
        {"", ""},
        {"ÇĞ1İŞ", "ÇĞ*İŞ"}, // characters, not bytes, are masked
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskIdentityNo(c.in), c.want) << c.in;
}

// Builds an ASN.1 string of the given type. A length of -1 makes OpenSSL take the text's strlen.
std::optional<ZonedTime> parse(int type, const char* text)
{
    std::unique_ptr<ASN1_STRING, decltype(&ASN1_STRING_free)> s(ASN1_STRING_type_new(type), ASN1_STRING_free);
    ASN1_STRING_set(s.get(), text, -1);
    return parseAsn1Time(s.get());
}

// UTCTime years 00-49 map to 20xx and 50-99 to 19xx. Seconds may be left out of UTCTime but not
// out of GeneralizedTime, and fractions are dropped. An impossible date, a missing zone or a
// non-time type gives no value.
TEST(Asn1Time, KeepsTheWrittenOffset)
{
    const struct {
        int type;
        const char* in;
        const char* want; // empty: not a time
    } cases[] = {
        {V_ASN1_UTCTIME, "250601120000Z", "2025-06-01T12:00:00Z"},
        {V_ASN1_UTCTIME, "490601120000Z", "2049-06-01T12:00:00Z"},
        {V_ASN1_UTCTIME, "500601120000Z", "1950-06-01T12:00:00Z"},
        {V_ASN1_UTCTIME, "2506011200Z", "2025-06-01T12:00:00Z"},
        {V_ASN1_UTCTIME, "250601150000+0300", "2025-06-01T15:00:00+03:00"},
        {V_ASN1_UTCTIME, "250601063000-0530", "2025-06-01T06:30:00-05:30"},
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", "2050-01-01T00:00:00Z"},
        {V_ASN1_GENERALIZEDTIME, "20240229235959.123Z", "2024-02-29T23:59:59Z"},
        {V_ASN1_UTCTIME, "250230120000Z", ""},
        {V_ASN1_UTCTIME, "250601120000", ""},
        {V_ASN1_GENERALIZEDTIME, "202506011200Z", ""},
        {V_ASN1_UTF8STRING, "250601120000Z", ""},
    };
    for (const auto& c : cases) {
        const auto t = parse(c.type, c.in);
        if (std::string_view(c.want).empty()) {
            EXPECT_FALSE(t.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(t.has_value()) << c.in;
        EXPECT_EQ(platform::timefmt::inspectionTime(t->utc, std::chrono::minutes(t->offsetMinutes)), c.want) << c.in;
    }
    // The instant is the same whatever offset it was written in.
    EXPECT_EQ(parse(V_ASN1_UTCTIME, "250601150000+0300")->utc, parse(V_ASN1_UTCTIME, "250601120000Z")->utc);
}

} // namespace
} // namespace tarvikvx::cmsverify
