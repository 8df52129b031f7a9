// The distinguished-name text form.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "dn/dn.hpp"

namespace tarvikvx {
namespace {

struct NameDeleter {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameDeleter>;

struct Attr {
    const char* type; // short name or dotted OID
    std::string value;
    int asn1Type = MBSTRING_UTF8; // input encoding given to OpenSSL
    int set = -1;                 // 0: join the previous entry's RDN (multi-valued)
};

NamePtr makeName(const std::vector<Attr>& attrs)
{
    NamePtr n(X509_NAME_new());
    for (const Attr& a : attrs) {
        const int rc = X509_NAME_add_entry_by_txt(n.get(), a.type, a.asn1Type,
                                                  reinterpret_cast<const unsigned char*>(a.value.data()),
                                                  static_cast<int>(a.value.size()), -1, a.set);
        if (rc != 1)
            throw std::runtime_error(std::string("cannot add ") + a.type);
    }
    return n;
}

struct DnCase {
    const char* name;
    std::vector<Attr> attrs;
    const char* text;
};

void PrintTo(const DnCase& c, std::ostream* os) { *os << c.name; }

class DistinguishedNameTest : public ::testing::TestWithParam<DnCase> {};

TEST_P(DistinguishedNameTest, Renders)
{
    const auto n = makeName(GetParam().attrs);
    EXPECT_EQ(distinguishedNameText(n.get()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DistinguishedNameTest,
    ::testing::Values(
        DnCase{"example",
               {{"C", "TR"}, {"serialNumber", "123"}, {"CN", "TEST KULLANICI"}},
               "SERIALNUMBER=123,CN=TEST KULLANICI,C=TR"},
        // Fixed order of types whatever the certificate's order; several values of one type share a
        // group; of CN and SERIALNUMBER only the last counts.
        DnCase{"order_and_groups",
               {{"CN", "first"},
                {"OU", "x"},
                {"C", "TR"},
                {"ST", "Ankara"},
                {"L", "Cankaya"},
                {"street", "Cadde 1"},
                {"postalCode", "06100"},
                {"O", "Kurum"},
                {"OU", "y"},
                {"CN", "last"},
                {"serialNumber", "1"},
                {"serialNumber", "2"}},
               "SERIALNUMBER=2,CN=last,OU=x+OU=y,O=Kurum,POSTALCODE=06100,STREET=Cadde 1,L=Cankaya,ST=Ankara,C=TR"},
        DnCase{"multi_valued_rdn_is_flattened",
               {{"CN", "Ali"}, {"serialNumber", "99", MBSTRING_UTF8, 0}, {"C", "TR"}},
               "SERIALNUMBER=99,CN=Ali,C=TR"},
        DnCase{"escaping",
               {{"CN", " a,b+c\"d\\e<f>g;h "}, {"O", "#x#"}, {"OU", "in side"}},
               "CN=\\ a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h\\ ,OU=in side,O=\\#x#"},
        DnCase{"turkish_text", {{"CN", "ŞÜKRÜ ÇAĞLAR"}, {"C", "TR"}}, "CN=ŞÜKRÜ ÇAĞLAR,C=TR"},
        DnCase{"bmp_string_is_read_as_text",
               {{"CN",
                 std::string("\x00\xc7\x00"
                             "A",
                             4),
                 V_ASN1_BMPSTRING}},
               "CN=ÇA"},
        // Other types: dotted OID and the hex DER of the value, re-encoded as PrintableString when the
        // characters allow it, else UTF8String; in reverse order of appearance, after the named types.
        DnCase{"unknown_types_in_hex",
               {{"GN", "ALI"}, {"CN", "X"}, {"emailAddress", "a@b.c", MBSTRING_ASC}, {"1.2.3.4", "Ş"}},
               "CN=X,1.2.3.4=#0c02c59e,1.2.840.113549.1.9.1=#0c056140622e63,2.5.4.42=#1303414c49"},
        DnCase{"empty", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DistinguishedName, LongUnknownValueUsesLongFormLength)
{
    const auto n = makeName({{"2.5.4.4", std::string(200, 'a')}});
    std::string hex;
    for (int i = 0; i < 200; ++i)
        hex += "61";
    EXPECT_EQ(distinguishedNameText(n.get()), "2.5.4.4=#1381c8" + hex);
}

TEST(DistinguishedName, NullName) { EXPECT_EQ(distinguishedNameText(nullptr), ""); }

} // namespace
} // namespace tarvikvx
