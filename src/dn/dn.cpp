/*
 * Renders certificate fields as text: a distinguished name, a decimal serial number and validity
 * times. distinguishedNameText sorts the name's entries into one group for each of nine known
 * attribute types plus a list of all others. It writes the known groups in reverse table order,
 * then the others in reverse order of appearance, all joined by commas. Known text values are
 * escaped and written by short name. Any other entry is written as its dotted OID, then #, then
 * the hex of a DER element rebuilt from its value.
 */
#include "dn/dn.hpp"

#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "platform/time_format.hpp"

namespace tarvikvx {

namespace {

// The attribute types written by short name, in the order their groups are collected; the text
// lists the groups in reverse, so SERIALNUMBER comes first and C last.
struct NamedType {
    std::string_view oid;
    std::string_view name;
};
constexpr std::array<NamedType, 9> kNamedTypes{{
    {"2.5.4.6", "C"},
    {"2.5.4.8", "ST"},
    {"2.5.4.7", "L"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.17", "POSTALCODE"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.3", "CN"},
    {"2.5.4.5", "SERIALNUMBER"},
}};
// Indexes in kNamedTypes of the two types that keep only their last value.
constexpr std::size_t kCN = 7;
constexpr std::size_t kSerialNumber = 8;

std::string oidText(const ASN1_OBJECT* obj)
{
    char buf[128];
    // The flag 1 asks for the dotted numeric form; n is the full length even when buf is too
    // small.
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0)
        return {};
    if (static_cast<std::size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<std::size_t>(n));
    // A longer OID is read again into a buffer with room for the terminating zero, then cut back
    // to n.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

bool isTextType(int type)
{
    switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
        return true;
    default:
        return false;
    }
}

std::optional<std::string> utf8Value(const ASN1_STRING* s)
{
    unsigned char* out = nullptr;
    // A negative n means the value cannot be converted; otherwise out is allocated here and freed
    // after the copy.
    const int n = ASN1_STRING_to_UTF8(&out, s);
    if (n < 0)
        return std::nullopt;
    std::string v(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return v;
}

// Characters a PrintableString may hold.
bool isPrintableChar(unsigned char c)
{
    // Letters, digits, space and ' ( ) + , - . / : = ?; the two ranges cover ' to ) and + to /.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c >= '\'' && c <= ')') ||
        (c >= '+' && c <= '/') || c == ' ' || c == ':' || c == '=' || c == '?';
}

std::string derElementHex(unsigned tag, std::string_view content)
{
    std::vector<unsigned char> der;
    der.push_back(static_cast<unsigned char>(tag));
    const std::size_t len = content.size();
    // The short form is used below 128; above that comes the long form, 0x80 ORed with the count
    // of length bytes, so a length of 300 gives 82 01 2C.
    if (len < 0x80) {
        der.push_back(static_cast<unsigned char>(len));
    } else {
        std::vector<unsigned char> lenBytes;
        // Each step puts the lowest byte in front, so the length bytes end up most significant
        // first.
        for (std::size_t l = len; l > 0; l >>= 8)
            lenBytes.insert(lenBytes.begin(), static_cast<unsigned char>(l & 0xff));
        der.push_back(static_cast<unsigned char>(0x80 | lenBytes.size()));
        der.insert(der.end(), lenBytes.begin(), lenBytes.end());
    }
    der.insert(der.end(), content.begin(), content.end());
    std::string hex;
    hex.reserve(der.size() * 2);
    for (unsigned char b : der)
        hex += fmt::format("{:02x}", b);
    return hex;
}

// A text value is re-encoded as PrintableString when it can be, otherwise as UTF8String.
std::string textValueHex(std::string_view value)
{
    bool printable = true;
    for (unsigned char c : value) {
        // One byte outside the set, including any byte of a multi-byte UTF-8 sequence, makes the
        // whole value UTF8String.
        if (c >= 0x80 || !isPrintableChar(c)) {
            printable = false;
            break;
        }
    }
    return derElementHex(printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING, value);
}

std::string escapeValue(std::string_view v)
{
    std::string out;
    out.reserve(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
        const char c = v[k];
        bool escape = false;
        switch (c) {
        case ',':
        case '+':
        case '"':
        case '\\':
        case '<':
        case '>':
        case ';':
            escape = true;
            break;
        case ' ':
            // A space is escaped only at either end and # only at the start; a one-character " "
            // is escaped once.
            escape = k == 0 || k == v.size() - 1;
            break;
        case '#':
            escape = k == 0;
            break;
        default:
            break;
        }
        if (escape)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

} // namespace

std::string distinguishedNameText(const X509_NAME* name)
{
    if (name == nullptr)
        return {};
    // One list per known type, indexed like kNamedTypes, so the output order does not depend on
    // the order of entries in the name.
    std::array<std::vector<std::string>, kNamedTypes.size()> groups;
    std::vector<std::string> others; // already rendered, in order of appearance

    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const std::string oid = oidText(X509_NAME_ENTRY_get_object(entry));
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        const int type = ASN1_STRING_type(data);

        std::size_t named = kNamedTypes.size();
        // The loop does not stop at a match, but each OID appears only once in the table, so at
        // most one index is found.
        for (std::size_t t = 0; t < kNamedTypes.size(); ++t) {
            if (kNamedTypes[t].oid == oid)
                named = t;
        }
        // A known type with a non-text value falls through to the raw hex form below; a known text
        // value that cannot be converted to UTF-8 is dropped.
        if (named < kNamedTypes.size() && isTextType(type)) {
            if (auto v = utf8Value(data)) {
                if (named == kCN || named == kSerialNumber)
                    groups[named] = {std::move(*v)}; // the last one wins
                else
                    groups[named].push_back(std::move(*v));
            }
            continue;
        }
        if (isTextType(type)) {
            if (auto v = utf8Value(data)) {
                // Unknown text types are re-encoded from their UTF-8 value, so the hex carries
                // PrintableString or UTF8String whatever tag the entry had.
                others.push_back(oid + "=#" + textValueHex(*v));
                continue;
            }
        }
        const std::string_view raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                   static_cast<std::size_t>(ASN1_STRING_length(data)));
        // Any other value keeps its own tag, cut to the low eight bits, and its raw content bytes.
        others.push_back(oid + "=#" + derElementHex(static_cast<unsigned>(type) & 0xff, raw));
    }

    std::vector<std::string> rendered; // in the order written
    // Counting down from the last index puts SERIALNUMBER's group first and C's last.
    for (std::size_t t = kNamedTypes.size(); t-- > 0;) {
        const auto& values = groups[t];
        if (values.empty())
            continue;
        // An empty CN or serial number is left out entirely, while empty values of the other types
        // are kept.
        if ((t == kCN || t == kSerialNumber) && values.front().empty())
            continue;
        std::string group;
        for (std::size_t j = 0; j < values.size(); ++j) {
            // Several values of one type form a single group joined by +, as in OU=a+OU=b.
            if (j > 0)
                group.push_back('+');
            group += std::string(kNamedTypes[t].name) + "=" + escapeValue(values[j]);
        }
        rendered.push_back(std::move(group));
    }
    for (auto it = others.rbegin(); it != others.rend(); ++it)
        rendered.push_back(*it);

    std::string out;
    for (std::size_t i = 0; i < rendered.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        out += rendered[i];
    }
    return out;
}

std::string serialNumberText(const X509* cert)
{
    if (cert == nullptr)
        return {};
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    // The unique_ptr frees the BIGNUM on every return path.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), &BN_free);
    if (!bn)
        return {};
    // The decimal text carries a leading minus for a negative serial, and its buffer is freed
    // after the copy.
    char* dec = BN_bn2dec(bn.get());
    if (dec == nullptr)
        return {};
    std::string out(dec);
    OPENSSL_free(dec);
    return out;
}

std::optional<std::chrono::sys_seconds> validityTime(const ASN1_TIME* time)
{
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
        return std::nullopt;
    namespace chr = std::chrono;
    // tm_year counts from 1900 and tm_mon from 0, so they are shifted by 1900 and 1 before the
    // date is built.
    const chr::year_month_day date{chr::year(tm.tm_year + 1900), chr::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                   chr::day(static_cast<unsigned>(tm.tm_mday))};
    // The fields are added to the start of the day as they are, so no time-zone conversion takes
    // place.
    return chr::sys_days(date) + chr::hours(tm.tm_hour) + chr::minutes(tm.tm_min) + chr::seconds(tm.tm_sec);
}

std::string utcTimeText(const ASN1_TIME* time)
{
    const std::optional<std::chrono::sys_seconds> t = validityTime(time);
    // A missing or unreadable time gives an empty string.
    return t ? platform::timefmt::certificateValidity(*t) : std::string();
}

} // namespace tarvikvx
