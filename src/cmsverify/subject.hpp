#pragma once

// Texts taken from certificate names for the inspection answer.

#include <string>
#include <string_view>

#include <openssl/x509.h>

namespace tarvikvx::cmsverify {

// The value of the first "cn=" item (any case) of a distinguished-name text, white space trimmed.
// Items are split at every comma, escaped or not, so a common name holding an escaped comma is cut
// there. A text without such an item is returned unchanged.
std::string ExtractCommonName(std::string_view nameText);

// An identity number with every character from the third to the third from last replaced by "*";
// empty when the number is 4 bytes long or shorter.
std::string MaskIdentityNo(std::string_view value);

// The last value of the attribute `nid` in the name, as UTF-8; empty when there is none.
std::string lastAttributeValue(const X509_NAME* name, int nid);

} // namespace tarvikvx::cmsverify
