/*
 * Turns certificate names into display texts. A distinguished-name text is walked item by item for
 * its common name, an identity number has its middle masked by UTF-8 character rather than by
 * byte, and an X509_NAME attribute is read out as UTF-8.
 */
#include "cmsverify/subject.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <openssl/crypto.h>

namespace tarvikvx::cmsverify {

namespace {

// The six ASCII white-space characters, tested directly so the result does not depend on the
// locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::string ExtractCommonName(std::string_view nameText)
{
    std::string_view rest = nameText;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view part = trim(rest.substr(0, comma));
        // Example: "O=Org, CN=Test User" is cut into "O=Org" and "CN=Test User"; the second
        // matches and gives "Test User". An item of just "cn=" gives an empty string.
        if (part.size() > 2 && std::tolower(static_cast<unsigned char>(part[0])) == 'c' &&
            std::tolower(static_cast<unsigned char>(part[1])) == 'n' && part[2] == '=')
            return std::string(trim(part.substr(3)));
        if (comma == std::string_view::npos)
            return std::string(nameText);
        rest.remove_prefix(comma + 1);
    }
}

std::string MaskIdentityNo(std::string_view value)
{
    if (value.size() <= 4)
        return {};
    // Split into UTF-8 characters so a multi-byte character is masked as one.
    std::vector<std::string_view> chars;
    // The length is taken from the lead byte alone and clamped, so a cut-off last sequence stays
    // inside the text.
    for (std::size_t i = 0; i < value.size();) {
        std::size_t len = 1;
        const auto lead = static_cast<unsigned char>(value[i]);
        if (lead >= 0xF0)
            len = 4;
        else if (lead >= 0xE0)
            len = 3;
        else if (lead >= 0xC0)
            len = 2;
        len = std::min(len, value.size() - i);
        chars.push_back(value.substr(i, len));
        i += len;
    }
    std::string out;
    // Example: "12345678901" has 11 characters; indices 2 to 8 pass the test and become "*",
    // giving "12*******01".
    for (std::size_t i = 0; i < chars.size(); ++i)
        out += (i >= 2 && i + 2 < chars.size()) ? std::string_view("*") : chars[i];
    return out;
}

std::string lastAttributeValue(const X509_NAME* name, int nid)
{
    if (name == nullptr)
        return {};
    int found = -1;
    // Each search starts after the previous hit, so the loop ends on the last matching entry, or
    // stays at -1.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i))
        found = i;
    if (found < 0)
        return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0)
        return {};
    std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

} // namespace tarvikvx::cmsverify
